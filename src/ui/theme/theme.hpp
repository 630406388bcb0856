#pragma once

// Fonts, style and the per-window drawing context shared by every panel.
// Everything here is in physical pixels once multiplied by `scale`, the
// monitor's content scale; panels write sizes in logical pixels and call px().
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "ui/layout/geometry.hpp"
#include "ui/system_fonts.hpp"
#include "ui/theme/palette.hpp"

namespace ui::theme {

// Sizes baked per family: exactly the ones the panels use.
inline constexpr float regular_sizes[] = {10.5f, 11.0f, 11.5f, 12.0f, 12.5f, 13.0f, 13.5f};
inline constexpr float cinzel_sizes[] = {12.0f, 12.5f, 13.0f, 13.5f, 14.5f, 15.0f, 16.5f, 21.0f, 22.0f};
// The least word space of each family, in em: Cinzel's own space is too narrow
// between capitals, and small sizes round Inter's to two pixels ("PATCHNOTES").
inline constexpr float cinzel_space_em = 0.33f;
inline constexpr float regular_space_em = 0.3f;
// Text that names no size (field contents, plain check boxes, default buttons).
inline constexpr float default_text_size = 12.5f;

class Fonts {
  public:
    // Registers both families with `atlas` and bakes them (no graphics device
    // and no toolkit context needed: a worker thread may bake a new atlas).
    // The plan's system fonts are merged into every size for its characters;
    // their files are read for this bake only.
    static Fonts install(ImFontAtlas& atlas, float scale, const fonts::FallbackPlan& plan = {});

    ImFont* regular(float size) const { return find(m_regular, size); }
    ImFont* cinzel(float size) const { return find(m_cinzel, size); }
    // Requests for a size that was not baked (a mistake the headless tests catch).
    int misses() const { return m_misses; }
    // System font faces merged in the last bake.
    int fallback_faces() const { return m_fallback_faces; }

  private:
    ImFont* find(const std::vector<std::pair<float, ImFont*>>& family, float size) const;
    std::vector<std::pair<float, ImFont*>> m_regular;
    std::vector<std::pair<float, ImFont*>> m_cinzel;
    mutable int m_misses = 0;
    int m_fallback_faces = 0;
};

// Installs the window's dark style, scaled.
void install_style(float scale);

ImU32 color(Rgba premultiplied);
ImVec4 color_vec(Rgba premultiplied);

// Named item rectangles of the last frame, in physical pixels: the window logs
// them at debug level and tests read them to find what to click.
class ItemLog {
  public:
    void begin_frame() {
        m_items.clear();
        m_texts.clear();
    }
    void note(std::string_view name, ImVec2 min, ImVec2 max);
    // The last item submitted to the toolkit.
    void note_last_item(std::string_view name);
    // A text the player sees (status lines, messages, labels that change).
    void note_text(std::string_view name, std::string_view text);
    const std::map<std::string, layout::Rect, std::less<>>& items() const { return m_items; }
    const std::map<std::string, std::string, std::less<>>& texts() const { return m_texts; }

  private:
    std::map<std::string, layout::Rect, std::less<>> m_items;
    std::map<std::string, std::string, std::less<>> m_texts;
};

struct Theme {
    float scale = 1.0f;
    Fonts fonts;
    ItemLog* items = nullptr;

    float px(float logical) const { return logical * scale; }
    ImVec2 px(float x, float y) const { return {x * scale, y * scale}; }
    void note(std::string_view name) const {
        if (items)
            items->note_last_item(name);
    }
    void note(std::string_view name, ImVec2 min, ImVec2 max) const {
        if (items)
            items->note(name, min, max);
    }
    void note_text(std::string_view name, std::string_view text) const {
        if (items)
            items->note_text(name, text);
    }
};

// Bakes the fonts and installs the style at `scale`, as the window does at
// its start: for a window whose content scale changed. Between frames only;
// the font atlas must be uploaded again afterwards.
void rescale(Theme& theme, ImGuiIO& io, float scale, const fonts::FallbackPlan& plan = {});

}  // namespace ui::theme
