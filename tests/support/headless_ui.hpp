#pragma once

// The window's drawing without a window: a toolkit context with the real
// fonts and style and no graphics back end. Frames are laid out and turned
// into draw lists; the named item rectangles tell where everything went.
#include <imgui.h>

#include "ui/app.hpp"
#include "ui/images.hpp"
#include "ui/theme/fallback_fonts.hpp"
#include "ui/theme/theme.hpp"

namespace testsupport {

class HeadlessUi {
  public:
    explicit HeadlessUi(float scale = 1.0f);
    ~HeadlessUi();
    HeadlessUi(const HeadlessUi&) = delete;
    HeadlessUi& operator=(const HeadlessUi&) = delete;

    // Picture handles with the embedded pictures' real sizes.
    static ui::Images images();

    // Draws `frames` frames of the whole window at width × height (physical pixels).
    const ui::theme::ItemLog& draw(ui::LauncherApp& app, float width, float height, int frames = 2);
    // Bakes the fonts and installs the style at another scale between frames,
    // as the window does when its content scale changes.
    void rescale(float scale);
    // Puts an atlas baked with system fonts in place between frames, as the window does.
    void swap_in(ui::theme::BakedAtlas&& baked);
    // A click at the centre of a named item of the last frame: press, release, settle.
    void click(ui::LauncherApp& app, const std::string& item);
    // Types text into the focused field over one frame, or presses a key.
    void type(ui::LauncherApp& app, const std::string& text);
    void press_key(ui::LauncherApp& app, ImGuiKey key);

    const ui::theme::Theme& theme() const { return m_theme; }
    const ui::theme::ItemLog& items() const { return m_items; }
    ImGuiContext* context() const { return m_context; }

  private:
    void frame(ui::LauncherApp& app);
    static void use_atlas(ImGuiIO& io);

    ImGuiContext* m_context = nullptr;
    ui::theme::ItemLog m_items;
    ui::theme::Theme m_theme;
    float m_width = 1080, m_height = 680;
};

}  // namespace testsupport
