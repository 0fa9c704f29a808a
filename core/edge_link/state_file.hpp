// The state-file writer lives in base/ (the Edge deployment code below core uses it too); these
// names keep the Edge link's callers as they were.
#pragma once

#include "base/state_file.hpp"

namespace halvora::core::edge_link {

using halvora::lock_state_file;
using halvora::move_state_file_aside;
using halvora::os_error_text;
using halvora::read_state_file;
using halvora::save_json_atomically;
using halvora::state_file_generation;
using halvora::StateFileBytes;

namespace detail {
using halvora::state_file_detail::SaveHook;
using halvora::state_file_detail::SaveStage;
using halvora::state_file_detail::set_save_hook;
}  // namespace detail

}  // namespace halvora::core::edge_link
