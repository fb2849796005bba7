// FTP servers for the transfer's tests, each started on 127.0.0.1 with a
// config of its own, serving a temporary folder read-only to an anonymous
// user: pyftpdlib (tests/support/ftp_server.py, for faults it can be told to
// make), vsftpd (with or without TLS) and proftpd. Each counts the commands
// it received.
#pragma once

#include <string>
#include <vector>

#include "support/process.h"

namespace bdxtest {

class FtpServer {
 public:
  // `args` beyond the port and the served folder (see ftp_server.py).
  explicit FtpServer(std::vector<std::string> args = {});
  ~FtpServer();
  fs::path root() const { return dir_.path() / "root"; }
  int port() const { return port_; }
  std::string put(const std::string& name, const std::string& data);
  // Commands the server received so far.
  std::vector<std::string> commands() const;
  int count(const std::string& prefix) const;

 private:
  TempDir dir_;
  int port_;
  Process proc_;
};

// vsftpd, anonymous read-only; with `tls`, explicit TLS required for the
// login and for data; each session held to `rate` bytes a second (0: no limit).
class TlsFtpServer {
 public:
  explicit TlsFtpServer(int64_t rate, bool tls = true);
  ~TlsFtpServer();
  fs::path root() const { return dir_.path() / "root"; }
  fs::path cert() const { return dir_.path() / "cert.pem"; }
  int port() const { return port_; }
  // How many client commands the log holds that start with `prefix`.
  int count(const std::string& prefix) const;

 private:
  fs::path log() const { return dir_.path() / "log"; }
  TempDir dir_;
  int port_;
  Process proc_;
};

// proftpd, anonymous read-only, unpacked from its Debian package by
// scripts/setup.sh (it cannot be installed beside vsftpd).
class ProFtpd {
 public:
  ProFtpd();
  ~ProFtpd();
  fs::path root() const { return dir_.path() / "root"; }
  int port() const { return port_; }
  int count(const std::string& prefix) const;

 private:
  TempDir dir_;
  int port_;
  Process proc_;
};

}  // namespace bdxtest
