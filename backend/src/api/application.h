#pragma once
// The application frame: .env loading, routers in their fixed order, health check, text
// exports and the front end.
#include <filesystem>
#include <memory>

#include "http/app.h"

namespace velmora::api {

/// The directory that holds the `backend` tree (where `.env` is looked for).
std::filesystem::path app_root_dir();
/// `backend/src/api/static`, the built front end.
std::filesystem::path static_dir();

/// Sets each variable of the `.env` file that the process does not have yet.
void load_env_file(const std::filesystem::path& path);

/// Assembles the application (reads `.env` first).
std::shared_ptr<http::App> create_app();

}  // namespace velmora::api
