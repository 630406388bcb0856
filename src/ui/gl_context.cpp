#include "ui/gl_context.hpp"

#include <array>

namespace ui {

namespace {
// GLSL 1.50 belongs to 3.2 and is accepted by every later core context. No
// 2.1: the toolkit's OpenGL back end loads its functions with a loader that
// refuses contexts below 3.0.
constexpr std::array<GlContextRequest, 3> requests{{
    {3, 3, true, "#version 150"},
    {3, 2, true, "#version 150"},
    {3, 0, false, "#version 130"},
}};
}  // namespace

std::span<const GlContextRequest> gl_context_requests() {
    return requests;
}

std::optional<GlContextRequest> choose_gl_context(
    const std::function<bool(const GlContextRequest&)>& attempt) {
    for (const auto& request : requests)
        if (attempt(request))
            return request;
    return std::nullopt;
}

std::string gl_context_name(const GlContextRequest& request) {
    return std::to_string(request.major) + "." + std::to_string(request.minor) +
           (request.core_profile ? " core" : "");
}

std::string no_gl_context_message(const std::string& reason) {
    return "The launcher window cannot open: the graphics driver offers no OpenGL 3.0 or later.\n\n" +
           reason +
           "\n\nInstall the graphics driver from your graphics card's maker (the basic display adapter and "
           "Remote Desktop sessions lack OpenGL), then start the launcher again.";
}

}  // namespace ui
