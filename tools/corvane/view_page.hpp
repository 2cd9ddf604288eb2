// The page of corvane view: view_page.html, compiled into the tool at build time.
#pragma once

namespace corvane::tool {

extern const char kViewPage[];

}  // namespace corvane::tool
