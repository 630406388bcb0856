#include "ui/theme/theme.hpp"

#include <cmath>

#include "ui/assets/embedded.hpp"

namespace ui::theme {

namespace {

// Latin with Extended-A, Greek, Cyrillic, general punctuation (• — – …), the
// euro sign and the replacement character.
const ImWchar full_ranges[] = {
    0x0020, 0x017F, 0x0370, 0x03FF, 0x0400, 0x04FF, 0x2000, 0x206F, 0x20AC, 0x20AC, 0xFFFD, 0xFFFD, 0,
};
// What Cinzel itself provides; everything else comes from the default family.
const ImWchar cinzel_ranges[] = {0x0020, 0x017F, 0};

ImFont* add_font(ImGuiIO& io, std::string_view file, float pixels, const ImWchar* ranges, bool merge) {
    auto bytes = assets::find_file(file);
    IM_ASSERT(!bytes.empty());
    ImFontConfig config;
    // The bytes live in the executable: the atlas must not free them.
    config.FontDataOwnedByAtlas = false;
    config.MergeMode = merge;
    config.OversampleH = 2;
    config.OversampleV = 1;
    config.PixelSnapH = true;
    return io.Fonts->AddFontFromMemoryTTF(const_cast<unsigned char*>(bytes.data()),
                                          static_cast<int>(bytes.size()), pixels, &config, ranges);
}

// Format characters (joiners, direction marks and overrides, variation
// selectors, the byte order mark) shape or steer text and have no picture of
// their own; the fonts lack them, so they would show as "?".
const ImWchar invisible_ranges[] = {
    0x061C, 0x061C, 0x180E, 0x180E, 0x200B, 0x200F, 0x202A, 0x202E,
    0x2060, 0x2064, 0x2066, 0x206F, 0xFE00, 0xFE0F, 0xFEFF, 0xFEFF,
};

// Gives every font an empty, zero-width glyph for the invisible characters it lacks.
void add_invisible_glyphs(ImFontAtlas& atlas) {
    for (ImFont* font : atlas.Fonts) {
        for (std::size_t i = 0; i < std::size(invisible_ranges); i += 2)
            for (unsigned c = invisible_ranges[i]; c <= invisible_ranges[i + 1]; ++c)
                if (!font->FindGlyphNoFallback(static_cast<ImWchar>(c)))
                    font->AddGlyph(nullptr, static_cast<ImWchar>(c), 0, 0, 0, 0, 0, 0, 0, 0, 0);
        font->BuildLookupTable();
    }
}

}  // namespace

Fonts Fonts::install(ImGuiIO& io, float scale) {
    Fonts fonts;
    io.Fonts->Clear();
    // The first font added is the toolkit's default: plain text at the default size.
    fonts.m_regular.emplace_back(
        default_text_size, add_font(io, "Inter-Regular.otf", default_text_size * scale, full_ranges, false));
    for (float size : regular_sizes)
        if (size != default_text_size)
            fonts.m_regular.emplace_back(size,
                                         add_font(io, "Inter-Regular.otf", size * scale, full_ranges, false));
    for (float size : cinzel_sizes) {
        ImFont* font = add_font(io, "Cinzel-Regular.ttf", size * scale, cinzel_ranges, false);
        // Glyphs Cinzel lacks come from the default family at the same size.
        add_font(io, "Inter-Regular.otf", size * scale, full_ranges, true);
        fonts.m_cinzel.emplace_back(size, font);
    }
    io.Fonts->Build();
    add_invisible_glyphs(*io.Fonts);
    return fonts;
}

ImFont* Fonts::find(const std::vector<std::pair<float, ImFont*>>& family, float size) const {
    ImFont* best = nullptr;
    float best_distance = 1e9f;
    for (const auto& [baked, font] : family) {
        float distance = std::fabs(baked - size);
        if (distance < best_distance) {
            best_distance = distance;
            best = font;
        }
    }
    if (best_distance > 0.01f)
        ++m_misses;
    return best;
}

ImVec4 color_vec(Rgba premultiplied) {
    StraightColor c = straight(premultiplied);
    return {c.r, c.g, c.b, c.a};
}

ImU32 color(Rgba premultiplied) {
    return ImGui::ColorConvertFloat4ToU32(color_vec(premultiplied));
}

void install_style(float scale) {
    // From the toolkit's defaults: scaling what an earlier scale left would compound.
    ImGuiStyle& style = ImGui::GetStyle();
    style = ImGuiStyle();
    ImGui::StyleColorsDark();
    ImVec4* c = style.Colors;
    using namespace palette;
    c[ImGuiCol_Text] = color_vec(text_main);
    c[ImGuiCol_WindowBg] = color_vec(bg_panel);
    c[ImGuiCol_ChildBg] = ImVec4(0, 0, 0, 0);
    c[ImGuiCol_PopupBg] = color_vec(bg_panel);
    c[ImGuiCol_MenuBarBg] = color_vec(bg_footer);
    c[ImGuiCol_ScrollbarBg] = color_vec(bg_footer);
    c[ImGuiCol_Border] = color_vec(border_dark);
    c[ImGuiCol_BorderShadow] = ImVec4(0, 0, 0, 0);
    // Check boxes, drop-downs and slider tracks; text fields switch to bg_deep.
    c[ImGuiCol_FrameBg] = color_vec(widget_fill);
    c[ImGuiCol_FrameBgHovered] = color_vec(rgb(46, 35, 25));
    c[ImGuiCol_FrameBgActive] = color_vec(rgb(66, 46, 26));
    // Buttons that set no fill of their own: a warm dark grey of the same family.
    c[ImGuiCol_Button] = color_vec(rgb(48, 38, 28));
    c[ImGuiCol_ButtonHovered] = color_vec(rgb(66, 52, 36));
    c[ImGuiCol_ButtonActive] = color_vec(rgb(84, 62, 38));
    c[ImGuiCol_Header] = color_vec(selection);
    c[ImGuiCol_HeaderHovered] = color_vec(rgb(46, 35, 25));
    c[ImGuiCol_HeaderActive] = color_vec(rgb(66, 46, 26));
    c[ImGuiCol_TextSelectedBg] = color_vec(selection);
    c[ImGuiCol_CheckMark] = color_vec(gold);
    c[ImGuiCol_NavHighlight] = color_vec(gold);
    c[ImGuiCol_ScrollbarGrab] = color_vec(umber);
    c[ImGuiCol_ScrollbarGrabHovered] = color_vec(bronze);
    c[ImGuiCol_ScrollbarGrabActive] = color_vec(gold);
    c[ImGuiCol_SliderGrab] = color_vec(bronze);
    c[ImGuiCol_SliderGrabActive] = color_vec(gold);
    c[ImGuiCol_Separator] = color_vec(border_dark);
    c[ImGuiCol_TitleBg] = color_vec(bg_footer);
    c[ImGuiCol_TitleBgActive] = color_vec(bg_footer);

    style.ItemSpacing = ImVec2(8, 6);
    style.FramePadding = ImVec2(12, 6);
    style.FrameBorderSize = 1.0f;
    style.WindowBorderSize = 0.0f;
    style.ChildBorderSize = 0.0f;
    style.PopupBorderSize = 1.0f;
    style.WindowPadding = ImVec2(0, 0);
    style.WindowRounding = 0.0f;
    style.FrameRounding = 3.0f;
    style.PopupRounding = 4.0f;
    style.GrabRounding = 3.0f;
    style.ScrollbarRounding = 4.0f;
    style.ScrollbarSize = 10.0f;
    style.ScaleAllSizes(scale);
}

void rescale(Theme& theme, ImGuiIO& io, float scale) {
    theme.fonts = Fonts::install(io, scale);
    install_style(scale);
    theme.scale = scale;
}

void ItemLog::note(std::string_view name, ImVec2 min, ImVec2 max) {
    m_items.insert_or_assign(std::string(name), layout::Rect{min.x, min.y, max.x - min.x, max.y - min.y});
}

void ItemLog::note_text(std::string_view name, std::string_view text) {
    m_texts.insert_or_assign(std::string(name), std::string(text));
}

void ItemLog::note_last_item(std::string_view name) {
    note(name, ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
}

}  // namespace ui::theme
