#include "ui/window/font_atlas.hpp"

#include <spdlog/spdlog.h>

#include <cstdint>

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include "ui/layout/geometry.hpp"

// Windows' gl.h stops at OpenGL 1.1.
#ifndef GL_R8
#define GL_R8 0x8229
#endif
#ifndef GL_MAJOR_VERSION
#define GL_MAJOR_VERSION 0x821B
#define GL_MINOR_VERSION 0x821C
#endif
#ifndef GL_TEXTURE_SWIZZLE_RGBA
#define GL_TEXTURE_SWIZZLE_RGBA 0x8E46
#endif

namespace ui::window {

namespace {

bool gl_at_least(int major, int minor) {
    GLint have_major = 0, have_minor = 0;
    glGetIntegerv(GL_MAJOR_VERSION, &have_major);
    glGetIntegerv(GL_MINOR_VERSION, &have_minor);
    return have_major > major || (have_major == major && have_minor >= minor);
}

}  // namespace

// The toolkit uploads its font atlas as four bytes a pixel, three of them
// always white; where the context can swizzle one byte does, a quarter of the
// memory. Replaces the texture the toolkit made. The atlas's copies in main
// memory are not needed once it is uploaded, nor are its copies of the font
// files (one per baked size).
namespace {

void replace_with_one_byte_texture(ImFontAtlas& atlas) {
    if (gl_at_least(3, 3)) {
        unsigned char* pixels = nullptr;
        int width = 0, height = 0;
        atlas.GetTexDataAsAlpha8(&pixels, &width, &height);
        GLint bound = 0;
        glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
        glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(reinterpret_cast<std::uintptr_t>(atlas.TexID)));
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, width, height, 0, GL_RED, GL_UNSIGNED_BYTE, pixels);
        const GLint white_with_coverage[] = {GL_ONE, GL_ONE, GL_ONE, GL_RED};
        glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_RGBA, white_with_coverage);
        glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(bound));
    }
    atlas.ClearTexData();
    atlas.ClearInputData();
}

// The toolkit makes its font texture from a four-byte copy of the atlas (8 MiB
// converted and uploaded, a tenth of the first frame's wait) that the one-byte
// texture replaces at once: where it will, the toolkit is shown one white pixel.
template <class Make>
void make_toolkit_font_texture(ImFontAtlas& atlas, Make make) {
    if (!gl_at_least(3, 3) || atlas.TexPixelsRGBA32) {
        make();
        return;
    }
    static unsigned int white = 0xFFFFFFFFu;
    const int width = atlas.TexWidth, height = atlas.TexHeight;
    atlas.TexPixelsRGBA32 = &white;
    atlas.TexWidth = atlas.TexHeight = 1;
    make();
    atlas.TexPixelsRGBA32 = nullptr;
    atlas.TexWidth = width;
    atlas.TexHeight = height;
}

}  // namespace

void upload_font_atlas() {
    ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    make_toolkit_font_texture(atlas, [] { ImGui_ImplOpenGL3_CreateDeviceObjects(); });
    replace_with_one_byte_texture(atlas);
}

bool follow_content_scale(GLFWwindow* window, theme::Theme& theme, float reported,
                          const fonts::FallbackPlan& plan) {
    int width = 0, height = 0;
    glfwGetWindowSize(window, &width, &height);
    const auto change = layout::rescale_window(theme.scale, reported,
                                               {static_cast<float>(width), static_cast<float>(height)});
    if (!change)
        return false;
    const float previous = theme.scale;
    // The old atlas's texture goes with the device objects; the new one is made by the upload.
    ImGui_ImplOpenGL3_DestroyDeviceObjects();
    theme::rescale(theme, ImGui::GetIO(), change->scale, plan);
    upload_font_atlas();
    glfwSetWindowSizeLimits(window, static_cast<int>(change->minimum.x), static_cast<int>(change->minimum.y),
                            GLFW_DONT_CARE, GLFW_DONT_CARE);
    glfwSetWindowSize(window, static_cast<int>(change->window.x), static_cast<int>(change->window.y));
    spdlog::info("content scale {} after {}: fonts baked again, window {}x{}", change->scale, previous,
                 change->window.x, change->window.y);
    return true;
}

void swap_font_atlas(theme::Theme& theme, theme::BakedAtlas&& baked) {
    ImGui_ImplOpenGL3_DestroyFontsTexture();
    theme::swap_in(ImGui::GetIO(), theme, std::move(baked));
    ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    make_toolkit_font_texture(atlas, [] { ImGui_ImplOpenGL3_CreateFontsTexture(); });
    replace_with_one_byte_texture(atlas);
}

}  // namespace ui::window
