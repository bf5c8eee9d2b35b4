// The web page's files, built into the program from page/ (Embed.cmake):
// nothing of the page is read from disk while the server runs.
#pragma once

#include <map>
#include <string_view>

namespace server::web {

// Each file's bytes by the path it is served at: "/index.html", "/app.js",
// "/style.css".
const std::map<std::string_view, std::string_view> &PageFiles();

} // namespace server::web
