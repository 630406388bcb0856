#include "ui/theme/theme.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>

#include "core/base/text.hpp"
#include "core/platform/file_io.hpp"
#include "ui/assets/embedded.hpp"
#include "ui/glyphs.hpp"

namespace ui::theme {

namespace {

// Bundled fonts: what the default family provides, and Cinzel itself
// (everything else in the Cinzel family comes from the default family).
const ImWchar* full_ranges = glyphs::bundled_ranges.data();
const ImWchar cinzel_ranges[] = {0x0020, 0x017F, 0};

ImFontConfig font_config(bool merge) {
    ImFontConfig config;
    // The bytes belong to the executable or to the bake: the atlas must not free them.
    config.FontDataOwnedByAtlas = false;
    config.MergeMode = merge;
    config.OversampleH = 2;
    config.OversampleV = 1;
    config.PixelSnapH = true;
    return config;
}

ImFont* add_font(ImFontAtlas& atlas, std::string_view file, float pixels, const ImWchar* ranges, bool merge) {
    auto bytes = assets::find_file(file);
    IM_ASSERT(!bytes.empty());
    ImFontConfig config = font_config(merge);
    return atlas.AddFontFromMemoryTTF(const_cast<unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()), pixels, &config, ranges);
}

// A system font's file, read for one bake, and the characters taken from it.
struct LoadedFallback {
    std::string bytes;
    int index = 0;
    std::vector<ImWchar> ranges;
};

// Consecutive characters as one range; zero-terminated as the toolkit wants.
std::vector<ImWchar> glyph_ranges(const std::vector<char32_t>& characters) {
    std::vector<ImWchar> ranges;
    for (char32_t c : characters) {
        if (c > glyphs::last_drawable)
            continue;
        if (!ranges.empty() && ranges.back() + 1u == c)
            ranges.back() = static_cast<ImWchar>(c);
        else
            ranges.insert(ranges.end(), {static_cast<ImWchar>(c), static_cast<ImWchar>(c)});
    }
    ranges.push_back(0);
    return ranges;
}

std::vector<LoadedFallback> load_fallbacks(const fonts::FallbackPlan& plan) {
    std::vector<LoadedFallback> loaded;
    for (const auto& font : plan.fonts) {
        auto bytes = core::read_file_text(font.face.file);
        if (!bytes || bytes->empty()) {
            spdlog::warn("fallback font {} not read: {}", core::path_to_text(font.face.file),
                         bytes ? "empty" : bytes.error().display());
            continue;
        }
        loaded.push_back({std::move(*bytes), font.face.index, glyph_ranges(font.characters)});
    }
    return loaded;
}

// Merges the system fonts' glyphs into the font added last.
void merge_fallbacks(ImFontAtlas& atlas, float pixels, std::vector<LoadedFallback>& fallbacks) {
    for (auto& fallback : fallbacks) {
        ImFontConfig config = font_config(true);
        config.FontNo = fallback.index;
        // Dense scripts need no horizontal oversampling to stay legible; it would double their room.
        config.OversampleH = 1;
        atlas.AddFontFromMemoryTTF(fallback.bytes.data(), static_cast<int>(fallback.bytes.size()), pixels,
                                   &config, fallback.ranges.data());
    }
}

// Gives every font an empty, zero-width glyph for the format characters it
// lacks: they have no picture, and would otherwise show as "?".
void add_invisible_glyphs(ImFontAtlas& atlas, bool late_format) {
    for (ImFont* font : atlas.Fonts) {
        for (const auto& [first, last] : glyphs::format_ranges())
            for (char32_t c = first; c <= last && (late_format || c < glyphs::late_format_characters); ++c)
                if (!font->FindGlyphNoFallback(static_cast<ImWchar>(c)))
                    font->AddGlyph(nullptr, static_cast<ImWchar>(c), 0, 0, 0, 0, 0, 0, 0, 0, 0);
        font->BuildLookupTable();
    }
}

// Ends each font's glyph tables after its highest glyph: characters past the
// end find the fallback glyph, as missing ones inside do. Without the late
// format characters that saves about 6 MiB over the baked sizes.
void end_tables_at_last_glyph(ImFontAtlas& atlas) {
    for (ImFont* font : atlas.Fonts) {
        int end = 0;
        for (const ImFontGlyph& glyph : font->Glyphs)
            if (glyph.Codepoint != font->FallbackChar)
                end = std::max(end, static_cast<int>(glyph.Codepoint) + 1);
        if (end >= font->IndexLookup.Size)
            continue;
        ImVector<float> advances;
        ImVector<ImWchar> lookup;
        advances.resize(end);
        lookup.resize(end);
        std::copy_n(font->IndexAdvanceX.Data, end, advances.Data);
        std::copy_n(font->IndexLookup.Data, end, lookup.Data);
        font->IndexAdvanceX.swap(advances);
        font->IndexLookup.swap(lookup);
    }
}

// Cinzel's word space is narrow for capitals ("INSTALL & PLAY" read "INSTALL
// &PLAY"), and a small size rounds it away: each baked size gets at least
// `em` of its size, in whole pixels.
void widen_space(ImFont* font, float em) {
    auto* glyph = const_cast<ImFontGlyph*>(font->FindGlyphNoFallback(U' '));
    if (!glyph)
        return;
    const float wanted = std::ceil(font->FontSize * em);
    if (glyph->AdvanceX >= wanted)
        return;
    glyph->AdvanceX = wanted;
    if (font->IndexAdvanceX.Size > ' ')
        font->IndexAdvanceX[' '] = wanted;
}

}  // namespace

Fonts Fonts::install(ImFontAtlas& atlas, float scale, const fonts::FallbackPlan& plan) {
    Fonts fonts;
    atlas.Clear();
    // Only for this bake: the glyphs are copied into the atlas.
    auto fallbacks = load_fallbacks(plan);
    auto add_regular = [&](float size) {
        ImFont* font = add_font(atlas, "Inter-Regular.otf", size * scale, full_ranges, false);
        merge_fallbacks(atlas, size * scale, fallbacks);
        fonts.m_regular.emplace_back(size, font);
    };
    // The first font added is the toolkit's default: plain text at the default size.
    add_regular(default_text_size);
    for (float size : regular_sizes)
        if (size != default_text_size)
            add_regular(size);
    for (float size : cinzel_sizes) {
        ImFont* font = add_font(atlas, "Cinzel-Regular.ttf", size * scale, cinzel_ranges, false);
        // Glyphs Cinzel lacks come from the default family at the same size.
        add_font(atlas, "Inter-Regular.otf", size * scale, full_ranges, true);
        merge_fallbacks(atlas, size * scale, fallbacks);
        fonts.m_cinzel.emplace_back(size, font);
    }
    atlas.Build();
    for (const auto& [size, font] : fonts.m_cinzel)
        widen_space(font, cinzel_space_em);
    for (const auto& [size, font] : fonts.m_regular)
        widen_space(font, regular_space_em);
    add_invisible_glyphs(atlas, plan.late_format);
    end_tables_at_last_glyph(atlas);
    // The fallback files go with this function: nothing may bake from them again.
    atlas.ClearInputData();
    fonts.m_fallback_faces = static_cast<int>(fallbacks.size());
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

void rescale(Theme& theme, ImGuiIO& io, float scale, const fonts::FallbackPlan& plan) {
    theme.fonts = Fonts::install(*io.Fonts, scale, plan);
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
