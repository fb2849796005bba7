// api_call.exe PORT PATH [BODY]: one request to the program's API on
// 127.0.0.1:PORT from a Windows process (the API answers only programs of its
// own user, which a Linux process is not to Wine). A GET without BODY, else a
// JSON POST. Prints the status on the first line and the body after it; exit
// status 1 when no answer came.
#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: api_call PORT PATH [BODY]\n");
    return 2;
  }
  httplib::Client c("127.0.0.1", std::atoi(argv[1]));
  c.set_connection_timeout(5, 0);
  c.set_read_timeout(20, 0);
  auto r = argc == 4 ? c.Post(argv[2], argv[3], "application/json") : c.Get(argv[2]);
  if (!r) return 1;
  std::printf("%d\n%s", r->status, r->body.c_str());
  return 0;
}
