/*
 * Lets agents list, create, change and delete meeting folders by passing each request to the
 * folder store and turning its answer into JSON. The tools that change something announce it only
 * after the store has succeeded; a failure returns before any event is emitted. Adding or removing
 * a meeting also announces that meeting, since its membership has changed along with the folder.
 */
#include "mcp/folder_tools.h"

#include "base/unicode.h"
#include "store/folders.h"

namespace sorvalen::mcp::tools {
namespace {

using json::Value;

// The store's own text, whatever language the interface is in.
template <class T>
Result<T> store_outcome(Result<T> result) {
  if (!result) return fail(result.error().message());
  return result;
}

// Shared by adding and removing, so both answer in the same shape, with the folder's id and title
// taken from what the store returned.
Value membership_value(const std::pair<folders::FolderOutcome, folders::Folder>& changed) {
  return {{"folder_id", changed.second.id},
          {"folder_title", changed.second.title},
          {"outcome", folders::to_value(changed.first)}};
}

}  // namespace

Result<json::Value> list_meeting_folders(const AppHandle&) {
  // Starts as an array, so having no folders gives an empty list rather than null.
  Value list = Value::array();
  for (const auto& f : folders::list()) {
    list.push_back({{"description", f.description},
                    {"id", f.id},
                    {"meeting_count", f.session_ids.size()},
                    {"meeting_ids", f.session_ids},
                    {"title", f.title}});
  }
  return Value{{"folders", std::move(list)}};
}

Result<json::Value> create_folder(const AppHandle&, const CreateFolderParams& params) {
  // A missing description is stored like an empty one, unlike in update_folder, where missing and
  // empty stay distinct.
  auto [folder, outcome] = SV_TRY(store_outcome(folders::create(params.title, params.description.value_or(""))));
  commands::emit_folders_update();
  return Value{{"folder", folder.to_value()}, {"outcome", folders::to_value(outcome)}};
}

Result<json::Value> update_folder(const AppHandle&, const UpdateFolderParams& params) {
  if (!params.title && !params.description) return fail("Pass title, description or both.");
  // An unset optional reaches the store as "not given", while an empty string is passed on as a
  // value. The views point into params, which outlives the call.
  std::optional<std::string_view> title, description;
  if (params.title) title = *params.title;
  if (params.description) description = *params.description;
  auto folder = SV_TRY(store_outcome(folders::update(params.folder_id, title, description)));
  commands::emit_folders_update();
  return Value{{"folder", folder.to_value()}};
}

Result<json::Value> delete_folder(const AppHandle&, const FolderIdParams& params) {
  if (auto deleted = folders::delete_folder(params.folder_id); !deleted) return fail(deleted.error().message());
  commands::emit_folders_update();
  return Value{{"deleted", params.folder_id}};
}

Result<json::Value> add_meeting_to_folder(const AppHandle&, const FolderMeetingParams& params) {
  // Trimmed once, so the store and the event get the same id: " m1 " becomes "m1" for both.
  const std::string meeting_id(unicode::trim(params.meeting_id));
  auto changed = SV_TRY(store_outcome(folders::add_session(params.folder_id, meeting_id)));
  commands::emit_folders_update();
  commands::emit_session_changed(meeting_id);
  return membership_value(changed);
}

Result<json::Value> remove_meeting_from_folder(const AppHandle&, const FolderMeetingParams& params) {
  const std::string meeting_id(unicode::trim(params.meeting_id));
  auto changed = SV_TRY(store_outcome(folders::remove_session(params.folder_id, meeting_id)));
  commands::emit_folders_update();
  commands::emit_session_changed(meeting_id);
  return membership_value(changed);
}

}  // namespace sorvalen::mcp::tools
