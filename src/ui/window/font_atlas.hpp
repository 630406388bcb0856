#pragma once

// The font atlas on the graphics device, and the window following a change of
// its content scale. Window code only: needs the current OpenGL context.
#include "ui/theme/fallback_fonts.hpp"
#include "ui/theme/theme.hpp"

struct GLFWwindow;

namespace ui::window {

// Uploads the toolkit's font atlas (one byte a pixel where the context can
// swizzle) and frees its copies in main memory.
void upload_font_atlas();

// Between frames, for a monitor that reports another content scale: the fonts
// are baked at it and uploaded, the style and the theme follow, and the window
// keeps its logical size at the new scale, as at start. False when the scale
// stays as it is.
bool follow_content_scale(GLFWwindow* window, theme::Theme& theme, float reported,
                          const fonts::FallbackPlan& plan = {});

// Between frames: an atlas baked with system fonts takes the place of the
// one in use, on the device too.
void swap_font_atlas(theme::Theme& theme, theme::BakedAtlas&& baked);

}  // namespace ui::window
