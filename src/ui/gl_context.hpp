#pragma once

// Which OpenGL context the window asks for. Remote Desktop, virtual machines
// without 3D, the basic display adapter and older GPUs lack 3.3 core, so lower
// contexts are tried in turn, each with the shader version it can compile.
// No GLFW here: the window passes in its attempt, tests pass in theirs.
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace ui {

struct GlContextRequest {
    int major = 3;
    int minor = 3;
    bool core_profile = true;       // forward-compatible core; otherwise any profile
    const char* glsl_version = "";  // what the toolkit's OpenGL back end compiles its shaders with
};

// Best first: 3.3 core, 3.2 core, 3.0.
std::span<const GlContextRequest> gl_context_requests();

// The first request `attempt` accepts, or none when every one is refused.
std::optional<GlContextRequest> choose_gl_context(
    const std::function<bool(const GlContextRequest&)>& attempt);

// "3.2 core", "3.0": for the log.
std::string gl_context_name(const GlContextRequest& request);

// What a player reads when no context could be made: the reason and what to do.
std::string no_gl_context_message(const std::string& reason);

}  // namespace ui
