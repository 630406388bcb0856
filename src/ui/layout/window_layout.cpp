/*
 * Draws the whole launcher window once per frame with Dear ImGui. draw_window stretches one
 * undecorated window over the main viewport. It then draws the header along the top, the footer
 * along the bottom, the play dock just above the footer (PLAY tab only), and the central area in
 * whatever height is left. Sizes come from the pure functions of geometry.hpp in logical pixels
 * and become physical through theme.px. Text measured in physical pixels goes the other way,
 * divided by theme.scale. Each tab's content sits in a scrolling child window, so it can be taller
 * than the central area.
 */
#include "ui/layout/window_layout.hpp"

#include <algorithm>

#include "ui/panels/panels.hpp"
#include "ui/panels/widgets.hpp"
#include "ui/view_model.hpp"

namespace ui::layout {

namespace {

using namespace theme::palette;
using panels::ButtonLook;
using panels::Frame;
using theme::Theme;

// These two arrays are parallel and in header order. Index i of each also matches
// HeaderGeometry::tabs[i], so they must be reordered together.
constexpr const char* tab_labels[] = {"PLAY", "SETTINGS", "CREDITS"};
constexpr core::Tab tab_values[] = {core::Tab::Play, core::Tab::Settings, core::Tab::Credits};

ImVec2 im(float x, float y) {
    return {x, y};
}

// Scales every component of a logical rectangle through theme.px, giving the physical rectangle
// that ImGui draws with.
Rect to_px(const Theme& theme, Rect r) {
    return {theme.px(r.x), theme.px(r.y), theme.px(r.w), theme.px(r.h)};
}

// Measures each tab label in the tab font and adds the frame padding on both sides. It divides the
// result by theme.scale, because header_geometry works in logical pixels. Every rectangle it
// returns is converted back with to_px before drawing.
void draw_header(LauncherApp& app, const Theme& theme, float width_px) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    ImFont* tab_font = theme.fonts.cinzel(13.5f);
    float padding = ImGui::GetStyle().FramePadding.x;
    std::array<float, 3> tab_widths{};
    for (int i = 0; i < 3; ++i)
        tab_widths[i] =
            (tab_font->CalcTextSizeA(tab_font->FontSize, FLT_MAX, 0, tab_labels[i]).x + padding * 2) /
            theme.scale;
    const ImageHandle& logo = app.images[ImageId::logo];
    HeaderGeometry g =
        header_geometry(width_px / theme.scale,
                        {static_cast<float>(logo.width), static_cast<float>(logo.height)}, tab_widths);
    Rect bar = to_px(theme, g.bar);
    panels::image(dl, app.images[ImageId::top_bar], im(bar.x, bar.y), im(bar.right(), bar.bottom()));
    // A translucent dark fill over the bar image, followed by a 1.5 px line whose centre sits 1 px
    // above the bar's bottom edge.
    dl->AddRectFilled(im(bar.x, bar.y), im(bar.right(), bar.bottom()),
                      theme::color(theme::rgba(6, 5, 4, 130)));
    float line_y = bar.bottom() - theme.px(1);
    dl->AddLine(im(bar.x, line_y), im(bar.right(), line_y), theme::color(umber), theme.px(1.5f));

    Rect logo_rect = to_px(theme, g.logo);
    panels::image(dl, logo, im(logo_rect.x, logo_rect.y), im(logo_rect.right(), logo_rect.bottom()));
    theme.note("header.logo", im(logo_rect.x, logo_rect.y), im(logo_rect.right(), logo_rect.bottom()));

    // draw_window reads app.current_tab only after the header is drawn. A click here therefore
    // switches the dock and the central area in this same frame.
    for (int i = 0; i < 3; ++i) {
        bool current = app.current_tab == tab_values[i];
        Rect r = to_px(theme, g.tabs[i]);
        ImGui::SetCursorScreenPos(im(r.x, r.y));
        ButtonLook look{current ? theme::rgb(56, 38, 22) : theme::rgba(20, 16, 12, 210),
                        current ? bronze : border_dark, current ? 1.5f : 1.0f, current ? gold : text_main, 4};
        // ImGui shows only the text before "##" but hashes the whole string into the ID, so the
        // tab IDs differ from any other widget showing the same word.
        std::string id = std::string(tab_labels[i]) + "##tab";
        if (panels::button(theme, id.c_str(), {g.tabs[i].w, g.tabs[i].h}, look, tab_font))
            app.current_tab = tab_values[i];
        theme.note(std::string("tab.") + tab_labels[i]);
    }

    // The status block starts 12 logical pixels right of status_left and runs to inner's right
    // edge. For example, status_left 900 and inner.right() 1060 give a width of 148. When the tabs
    // leave no room, the width is zero or less and the block is skipped.
    Rect status =
        to_px(theme, {g.status_left + 12, g.inner.y, g.inner.right() - g.status_left - 12, g.inner.h});
    if (status.w > 0)
        panels::draw_server_status_block(app, theme, status);
}

// Margins top and bottom (5 + 5 logical) plus one ImGui frame height. draw_footer insets the same
// margins, so one frame-high row of text fits exactly.
float footer_height(const Theme& theme) {
    return theme.px(footer_margin.top + footer_margin.bottom) + ImGui::GetFrameHeight();
}

void draw_footer(const Theme& theme, Rect r) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(im(r.x, r.y), im(r.right(), r.bottom()), theme::color(bg_footer));
    // The outline is drawn half its stroke width inside r, so the 1 px stroke stays within the
    // footer instead of straddling its edge.
    float half = theme.px(1) * 0.5f;
    dl->AddRect(im(r.x + half, r.y + half), im(r.right() - half, r.bottom() - half),
                theme::color(border_dark), 0, 0, theme.px(1));
    Rect row = shrink(r, Insets{theme.px(footer_margin.left), theme.px(footer_margin.right),
                                theme.px(footer_margin.top), theme.px(footer_margin.bottom)});
    ImFont* font = theme.fonts.regular(11);
    std::string version = footer_version_text();
    float version_width = font->CalcTextSizeA(font->FontSize, FLT_MAX, 0, version.c_str()).x;
    float disclaimer_width = font->CalcTextSizeA(font->FontSize, FLT_MAX, 0, footer_disclaimer).x;
    // Both text widths are measured in physical pixels, so the 16-pixel gap is converted too.
    // footer_fit keeps the version whole and shrinks the disclaimer's share.
    FooterFit fit = footer_fit(row.w, disclaimer_width, version_width, theme.px(16));
    // Centres the font's line height vertically in the row.
    float text_y = row.y + (row.h - font->FontSize) * 0.5f;
    ImGui::SetCursorScreenPos(im(row.x, text_y));
    if (panels::text_clipped(font, text_muted, footer_disclaimer, fit.disclaimer_width) &&
        ImGui::IsItemHovered())
        ImGui::SetTooltip("%s", footer_disclaimer);
    theme.note("footer.disclaimer");
    // Right-aligns the version: it starts its own width before the row's right edge.
    ImGui::SetCursorScreenPos(im(row.right() - version_width, text_y));
    panels::text(font, amber, version);
    theme.note("footer.version");
}

// cover_crop picks the texture range that fills r without stretching. The left 42 % is then
// darkened at alpha 128, and a faint alpha-48 layer covers the whole area, so the left part gets
// both layers.
void draw_background(LauncherApp& app, Rect r) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImageHandle& hero = app.images[ImageId::hero_bg];
    UvRect uv = cover_crop({r.w, r.h}, {static_cast<float>(hero.width), static_cast<float>(hero.height)});
    panels::image(dl, hero, im(r.x, r.y), im(r.right(), r.bottom()), theme::rgb(245, 240, 232), uv);
    dl->AddRectFilled(im(r.x, r.y), im(r.x + r.w * darkened_left_fraction, r.bottom()),
                      theme::color(theme::rgba(5, 4, 3, 128)));
    dl->AddRectFilled(im(r.x, r.y), im(r.right(), r.bottom()), theme::color(theme::rgba(2, 2, 1, 48)));
}

// The folder notice, then the one banner that matters most, one gap apart.
void draw_banners(LauncherApp& app, const Theme& theme, float width) {
    if (app.folder_notice) {
        Frame frame(theme, panels::looks::folder_notice_banner, width, "banner.folder_notice");
        panels::draw_folder_notice_banner(app, theme, width - 24);
    }
    // choose_banner yields at most one banner, so the folder notice plus one banner is the most
    // ever stacked here.
    const Banner banner =
        choose_banner(app.self_update_error, app.launcher_update, app.self_update_busy, app.status_error);
    // The gap is added only when both banners are drawn; a single banner needs no separator.
    if (app.folder_notice && banner != Banner::None)
        panels::space(theme, banner_gap);
    switch (banner) {
        case Banner::SelfUpdateError: {
            // Retrying cannot help while the launcher's folder cannot be written.
            std::optional<std::string> retry;
            // A retry hash is offered only when an update is known and the launcher's folder is
            // writable; otherwise retry stays empty.
            if (app.launcher_update && app.folders.launcher_dir_writable)
                retry = app.launcher_update->remote_sha256;
            Frame frame(theme, panels::looks::self_update_error_banner, width, "banner.self_update_error");
            panels::draw_self_update_error_banner(app, theme, *app.self_update_error, retry, width - 24);
            break;
        }
        case Banner::Update: {
            Frame frame(theme, panels::looks::update_banner, width, "banner.update");
            panels::draw_update_banner(app, theme, app.launcher_update->remote_sha256, width - 24);
            break;
        }
        case Banner::StatusError: {
            Frame frame(theme, panels::looks::status_error_banner, width, "banner.status_error");
            panels::draw_status_error_banner(app, theme, width - 24);
            break;
        }
        case Banner::None:
            break;
    }
}

// The banners' height comes from how far the cursor moved. Any movement means a banner was drawn,
// which earns one gap before the columns.
void draw_play_tab(LauncherApp& app, const Theme& theme, float width, float height) {
    float top = ImGui::GetCursorScreenPos().y;
    draw_banners(app, theme, width);
    if (ImGui::GetCursorScreenPos().y > top)
        panels::space(theme, banner_gap);

    ImVec2 origin = ImGui::GetCursorScreenPos();
    // Screen positions are physical, so the banners' consumed height is divided by the scale
    // before it is taken from the logical height. For example, height 480 with 60 px used at scale
    // 1.5 leaves 440. The result is clamped at zero.
    float column_height = std::max(height - (origin.y - top) / theme.scale, 0.0f);
    PlayColumns columns = play_columns(width);
    {
        Frame frame(theme, panels::looks::account_card, columns.account, "card.account");
        panels::draw_account_panel(app, theme, account_content_width(columns.account));
    }
    // The bottom of the account card's frame, the last item submitted. It is compared later with
    // the news card's bottom.
    float left_bottom = ImGui::GetItemRectMax().y;

    // The news card goes right of the account column plus the gap. space_above pushes it down so
    // it rests at the bottom of a tall column.
    NewsCardGeometry news = news_card_geometry(columns.news, column_height);
    ImGui::SetCursorScreenPos(
        im(origin.x + theme.px(columns.account + columns.gap), origin.y + theme.px(news.space_above)));
    {
        Frame frame(theme, panels::looks::news_card, news.content_width + 32, "card.news");
        panels::draw_news_panel(app, theme, news.content_width, news.content_height);
    }
    // Continue below the taller column so scrolling covers both.
    float bottom = std::max(left_bottom, ImGui::GetItemRectMax().y);
    // Moving the cursor alone does not extend the child's content bounds in ImGui. The zero-size
    // Dummy submits an item there, so the scroll range reaches the taller column.
    ImGui::SetCursorScreenPos(im(origin.x, bottom));
    ImGui::Dummy({0, 0});
}

// Two settings cards of equal width, card_gap apart.
void draw_settings_tab(LauncherApp& app, const Theme& theme, float width) {
    float card = settings_card_width(width);
    {
        Frame frame(theme, panels::looks::settings_card, card, "card.settings");
        panels::draw_settings_form(app, theme, card);
    }
    panels::space(theme, card_gap);
    {
        Frame frame(theme, panels::looks::settings_card, card, "card.tweaks");
        panels::draw_display_tweaks_card(app, theme, card);
    }
}

// Both credits cards take the full available width, card_gap apart.
void draw_credits_tab(LauncherApp& app, const Theme& theme, float width) {
    {
        Frame frame(theme, panels::looks::credits_first, width, "card.credits");
        panels::draw_credits_card(app, theme, width);
    }
    panels::space(theme, card_gap);
    {
        Frame frame(theme, panels::looks::credits_second, width, "card.launcher_status");
        panels::draw_launcher_status_panel(app, theme, width);
    }
}

// WindowPadding is pushed before BeginChild so the child takes it, and popped right after so
// nested windows do not inherit it. The logical width is what the padded child leaves, divided by
// the scale. The height is the area minus the vertical padding on both sides.
void draw_central(LauncherApp& app, const Theme& theme, Rect r) {
    draw_background(app, r);
    Vec2 inset = central_inset(app.current_tab);
    ImGui::SetCursorScreenPos(im(r.x, r.y));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, theme.px(inset.x, inset.y));
    // The content scrolls when the window is too small for it.
    ImGui::BeginChild("##central", im(r.w, r.h), false,
                      ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_AlwaysUseWindowPadding);
    ImGui::PopStyleVar();
    float width = ImGui::GetContentRegionAvail().x / theme.scale;
    float height = (r.h - theme.px(inset.y) * 2) / theme.scale;
    theme.note("central.content", ImGui::GetCursorScreenPos(),
               im(ImGui::GetCursorScreenPos().x + theme.px(width),
                  ImGui::GetCursorScreenPos().y + theme.px(height)));
    switch (app.current_tab) {
        case core::Tab::Play:
            draw_play_tab(app, theme, width, height);
            break;
        case core::Tab::Settings:
            draw_settings_tab(app, theme, width);
            break;
        case core::Tab::Credits:
            draw_credits_tab(app, theme, width);
            break;
    }
    ImGui::EndChild();
}

}  // namespace

// Padding and border size are set to zero only around Begin. This makes the root window edge to
// edge without affecting anything drawn inside.
void draw_window(LauncherApp& app, const Theme& theme) {
    if (theme.items)
        theme.items->begin_frame();
    ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport->Pos);
    ImGui::SetNextWindowSize(viewport->Size);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, im(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::Begin("##window", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoScrollWithMouse |
                     ImGuiWindowFlags_NoNav);
    ImGui::PopStyleVar(2);
    Rect window{viewport->Pos.x, viewport->Pos.y, viewport->Size.x, viewport->Size.y};

    draw_header(app, theme, window.w);
    float footer_h = footer_height(theme);
    Rect footer{window.x, window.bottom() - footer_h, window.w, footer_h};
    draw_footer(theme, footer);
    float central_bottom = footer.y;
    // Only the PLAY tab has the dock. It is 100 logical pixels high and sits directly above the
    // footer, and the central area then ends at its top.
    if (app.current_tab == core::Tab::Play) {
        Rect dock{window.x, footer.y - theme.px(dock_height), window.w, theme.px(dock_height)};
        panels::draw_bottom_dock(app, theme, dock);
        central_bottom = dock.y;
    }
    float top = window.y + theme.px(header_height);
    // The central area spans from the header's bottom to the footer or dock. It is clamped to zero
    // height when the window is too short for both.
    Rect central{window.x, top, window.w, std::max(central_bottom - top, 0.0f)};
    draw_central(app, theme, central);
    ImGui::End();
}

}  // namespace ui::layout
