// The cleanup assistants: the bulk senders of one folder with their
// protection and a one-line summary, and clearing the chosen senders' mail
// from the local store (the deleted flag only: nothing is sent or queued
// for the server, and protected messages stay).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.h"
#include "app/envelope.h"

namespace kiv::app {

inline constexpr std::string_view kFolderIdEmpty = "folder_id 不能为空";
inline constexpr std::string_view kStatsFailed = "统计失败";
inline constexpr std::string_view kNoGroupChosen = "未选择任何分组";
inline constexpr std::string_view kTooManyGroups = "单次上限 200 组";
inline constexpr std::size_t kMaxCleanupSenders = 200;

namespace commands {
Envelope ai_cleanup_candidates(AppState& state, std::string folderId);
Envelope ai_cleanup_execute(AppState& state, std::string folderId,
                            std::vector<std::string> senders);
}  // namespace commands

}  // namespace kiv::app
