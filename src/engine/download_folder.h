// Where downloads may go: a folder given as an absolute path, outside the
// folders whose files the system or the desktop reads or runs by itself
// (platform/download_folders.h). The same rule holds for the download folder
// setting, -dir, a task's folder read from the state file and a move target.
#pragma once

#include <optional>
#include <string>

namespace bdx {

inline constexpr const char* kFolderNotAbsolute = "请填写完整的文件夹路径（从根目录写起）";
inline constexpr const char* kHiddenFolderRefused = "不能把下载放到隐藏的配置文件夹里：";
inline constexpr const char* kSystemFolderRefused = "不能把下载放到系统文件夹里：";

// Why downloads may not go into `folder`, with the folder named; nothing when
// they may.
std::optional<std::string> downloadFolderRefusal(const std::string& folder);

}  // namespace bdx
