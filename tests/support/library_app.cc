/*
 * Forwards calls to a PlayerApp; the destructor is defined here because unique_ptr must delete a
 * complete type.
 */
#include "tests/support/library_app.h"

#include "sim/apps/player_app.h"

LibraryApp::LibraryApp() : app_(std::make_unique<sim::apps::PlayerApp>()) {}

LibraryApp::~LibraryApp() = default;

int LibraryApp::call(const std::string& name, std::vector<uint64_t> arguments) {
  return app_->call(name, std::move(arguments));
}
