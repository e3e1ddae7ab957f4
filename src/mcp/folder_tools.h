// The agents' folder tools: thin calls of the folder store (which validates,
// locks FOLDERS_LOCK and words the failures), each success announced with
// `folders:update` and, for membership changes, `session:changed`. Any
// thread; none throws.
#pragma once

#include "base/error.h"
#include "base/json.h"
#include "mcp/params.h"
#include "mcp/tools.h"

namespace sorvalen::mcp::tools {

Result<json::Value> list_meeting_folders(const AppHandle& app);
Result<json::Value> create_folder(const AppHandle& app, const CreateFolderParams& params);
Result<json::Value> update_folder(const AppHandle& app, const UpdateFolderParams& params);
Result<json::Value> delete_folder(const AppHandle& app, const FolderIdParams& params);
Result<json::Value> add_meeting_to_folder(const AppHandle& app, const FolderMeetingParams& params);
Result<json::Value> remove_meeting_from_folder(const AppHandle& app, const FolderMeetingParams& params);

}  // namespace sorvalen::mcp::tools
