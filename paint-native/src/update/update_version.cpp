// The version of this build, alone in its file: a program that links its own definition
// (the update's end-to-end test builds the same program under a later version) leaves this
// one out of the link.

#include "update/update_state.hpp"

namespace zorvel {

std::string_view app_version() { return ZORVEL_VERSION; }

}  // namespace zorvel
