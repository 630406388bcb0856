// The window's geometry and colour conversion as pure functions.
#include <gtest/gtest.h>

#include "ui/layout/geometry.hpp"
#include "ui/theme/palette.hpp"

using namespace ui::layout;
using ui::theme::Rgba;

namespace {

void expect_uv(UvRect actual, UvRect expected) {
    EXPECT_NEAR(actual.u0, expected.u0, 1e-5);
    EXPECT_NEAR(actual.v0, expected.v0, 1e-5);
    EXPECT_NEAR(actual.u1, expected.u1, 1e-5);
    EXPECT_NEAR(actual.v1, expected.v1, 1e-5);
}

}  // namespace

// The picture given is 1920x960, so g is 2 and r is the area's width over its height. For 600x600
// the visible half of the width leaves a cut of 0.5, split 0.31 left and 0.19 right, so u runs
// from 0.31 to 0.81. For 2400x600 the visible height is g/r = 0.5, so v runs from 0.25 to 0.75.
TEST(Geometry, CoverCropCutsSidesSixtyTwoToThirtyEightAndTopBottomEvenly) {
    struct Case {
        const char* name;
        Vec2 area;
        UvRect expected;
    } cases[] = {
        // The picture is 2:1.
        {"same aspect shows the whole picture", {1200, 600}, {0, 0, 1, 1}},
        // r = 1 against g = 2: half the width visible, 62 % of the cut on the left.
        {"narrower area cuts the sides", {600, 600}, {0.5f * 0.62f, 0, 0.5f * 0.62f + 0.5f, 1}},
        // r = 4: half the height visible, centred.
        {"wider area cuts top and bottom", {2400, 600}, {0, 0.25f, 1, 0.75f}},
        // A zero height counts as 1: r = 1080, far wider than the picture.
        {"zero height", {1080, 0}, {0, (1 - 2.0f / 1080) * 0.5f, 1, (1 - 2.0f / 1080) * 0.5f + 2.0f / 1080}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_uv(cover_crop(c.area, {1920, 960}), c.expected);
    }
    // A picture with no height counts as 1 pixel high too, and never divides by zero.
    UvRect degenerate = cover_crop({100, 100}, {0, 0});
    // A NaN from a division by zero would make both comparisons false, so this check also catches
    // one.
    EXPECT_TRUE(degenerate.u1 >= degenerate.u0 && degenerate.v1 >= degenerate.v0);
}

// The height is always 54 and the width is 54 * w / h, capped at 266. So 50x100 gives 27, 2000x100
// would give 1080 and is cut to 266, and a zero height read as 1 gives 54 * 3 = 162. The committed
// logo comes to about 264.8, just under the cap.
TEST(Geometry, LogoIsFiftyFourHighAndAtMost266Wide) {
    struct Case {
        const char* name;
        Vec2 picture;
        Vec2 expected;
    } cases[] = {
        {"tall picture is narrow", {50, 100}, {27, 54}},
        {"the committed logo", {760, 155}, {54.0f * 760 / 155, 54}},
        {"very wide picture is squeezed", {2000, 100}, {266, 54}},
        {"zero height counts as one", {3, 0}, {162, 54}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Vec2 size = logo_size(c.picture);
        EXPECT_NEAR(size.x, c.expected.x, 1e-3);
        EXPECT_FLOAT_EQ(size.y, c.expected.y);
    }
}

// News gets the content width less 344 for the account column and 22 for the gap, so 876 gives 510
// and 1036 gives 670. For 500 the result would be 134 and for 0 it would be negative, and both are
// raised to 260.
TEST(Geometry, PlayColumnsAccountFixedNewsTakesTheRestButAtLeast260) {
    struct Case {
        float content;
        float news;
    } cases[] = {{876, 510}, {1036, 670}, {500, 260}, {0, 260}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        PlayColumns columns = play_columns(c.content);
        EXPECT_FLOAT_EQ(columns.account, 344);
        EXPECT_FLOAT_EQ(columns.gap, 22);
        EXPECT_FLOAT_EQ(columns.news, c.news);
    }
    // The account content is the column width less 36, so 344 gives 308, with a floor of 200 that
    // the 100-wide input shows.
    EXPECT_FLOAT_EQ(account_content_width(344), 308);
    EXPECT_FLOAT_EQ(account_content_width(100), 200);
}

TEST(Geometry, NewsCardSitsAtTheBottomOfATallColumn) {
    // For a 400-high column the space above is 150, leaving 250 of the height for the card. The
    // content is 34 narrower than the 510 card and 224 high.
    NewsCardGeometry tall = news_card_geometry(510, 400);
    EXPECT_FLOAT_EQ(tall.space_above, 150);
    EXPECT_FLOAT_EQ(tall.content_width, 476);
    EXPECT_FLOAT_EQ(tall.content_height, 224);
    // A column shorter than the card gets no space above rather than a negative one, and its
    // content falls back to the 200 by 120 minimum.
    NewsCardGeometry short_column = news_card_geometry(100, 90);
    EXPECT_FLOAT_EQ(short_column.space_above, 0);
    EXPECT_FLOAT_EQ(short_column.content_width, 200);
    EXPECT_FLOAT_EQ(short_column.content_height, 120);
}

// Each function subtracts a margin and then applies a floor. Settings content is the card less 42
// (floor 320) and the settings divider less 46 (floor 300). Credits content is less 46 (floor 320)
// and the credits divider less 52 (floor 300). Launcher status is less 38 (floor 320).
TEST(Geometry, CardWidthsAndTheirMinimums) {
    struct Case {
        const char* name;
        float (*function)(float);
        float input;
        float expected;
    } cases[] = {
        {"settings card at most 680", settings_card_width, 1028, 680},
        {"settings card narrower window", settings_card_width, 600, 600},
        {"settings content", settings_content_width, 680, 638},
        {"settings content minimum", settings_content_width, 300, 320},
        {"settings divider", settings_divider_width, 680, 634},
        {"settings divider minimum", settings_divider_width, 320, 300},
        {"credits content", credits_content_width, 876, 830},
        {"credits content minimum", credits_content_width, 200, 320},
        {"credits divider", credits_divider_width, 876, 824},
        {"credits divider minimum", credits_divider_width, 200, 300},
        {"launcher status", launcher_status_width, 876, 838},
        {"launcher status minimum", launcher_status_width, 300, 320},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FLOAT_EQ(c.function(c.input), c.expected);
    }
    EXPECT_EQ(central_inset(core::Tab::Settings), (Vec2{26, 20}));
    EXPECT_EQ(central_inset(core::Tab::Play), (Vec2{22, 18}));
    EXPECT_EQ(central_inset(core::Tab::Credits), (Vec2{22, 18}));
}

TEST(Geometry, HeaderPlacesLogoTabsAndStatusArea) {
    // The bar is 1080 wide and 72 high, and inner is inset 16 at the sides and 8 above and below,
    // leaving 1048 by 56. The tab widths 60, 110 and 98 are each raised to at least 98, so the
    // first becomes 98.
    HeaderGeometry g = header_geometry(1080, {760, 155}, {60, 110, 98});
    EXPECT_EQ(g.bar, (Rect{0, 0, 1080, 72}));
    EXPECT_EQ(g.inner, (Rect{16, 8, 1048, 56}));
    EXPECT_FLOAT_EQ(g.logo.x, 16);
    EXPECT_FLOAT_EQ(g.logo.y, 9);  // centred: (56 - 54) / 2 + 8
    // Buttons at least 98 wide, 34 high, 4 apart, starting 16 after the logo.
    EXPECT_FLOAT_EQ(g.tabs[0].x, g.logo.right() + 16);
    EXPECT_FLOAT_EQ(g.tabs[0].w, 98);
    EXPECT_FLOAT_EQ(g.tabs[1].w, 110);
    EXPECT_FLOAT_EQ(g.tabs[1].x, g.tabs[0].right() + 4);
    EXPECT_FLOAT_EQ(g.tabs[2].x, g.tabs[1].right() + 4);
    EXPECT_FLOAT_EQ(g.tabs[0].h, 34);
    // The 34-high tabs are centred in inner the same way as the logo: 8 + (56 - 34) / 2 = 19.
    EXPECT_FLOAT_EQ(g.tabs[0].y, 19);
    EXPECT_FLOAT_EQ(g.status_left, g.tabs[2].right() + 4);
}

TEST(Geometry, FooterKeepsTheVersionWholeAndCutsTheDisclaimer) {
    // A 700 disclaimer, a 140 version and a 16 gap need 856 in total, which fits in 1044, so the
    // disclaimer keeps its full width.
    FooterFit fits = footer_fit(1044, 700, 140, 16);
    EXPECT_FALSE(fits.disclaimer_cut);
    EXPECT_FLOAT_EQ(fits.disclaimer_width, 700);
    // In 700 the version and the gap are taken first, leaving 700 - 156 = 544 for the disclaimer,
    // which is then marked as cut.
    FooterFit cut = footer_fit(700, 700, 140, 16);
    EXPECT_TRUE(cut.disclaimer_cut);
    EXPECT_FLOAT_EQ(cut.disclaimer_width, 544);
    EXPECT_FLOAT_EQ(footer_fit(100, 700, 140, 16).disclaimer_width, 0);
}

TEST(Geometry, DockColumnsAndButtons) {
    // The dock is inset 22 at the sides and 14 above and below, giving 876 by 72. The gaps and
    // buttons take 14 + 112 + 14 + 212 = 352, and the status column gets the remaining 524.
    DockGeometry g = dock_geometry({0, 500, 920, 100});
    EXPECT_EQ(g.inner, (Rect{22, 514, 876, 72}));
    EXPECT_FLOAT_EQ(g.status_column_width, 876 - 352);
    // Both buttons are centred vertically in inner: the repair button at 514 + (72 - 42) / 2 = 529
    // and the play button at 514 + (72 - 64) / 2 = 518.
    EXPECT_EQ(g.repair_button, (Rect{22 + 524 + 14, 529, 112, 42}));
    EXPECT_EQ(g.play_button, (Rect{22 + 524 + 14 + 112 + 14, 518, 212, 64}));
    EXPECT_FLOAT_EQ(g.play_button.right(), 898);  // flush with the inner right edge
    // The inner width 256 less 352 would be negative here, so the status column keeps its 200
    // minimum.
    EXPECT_FLOAT_EQ(dock_geometry({0, 0, 300, 100}).status_column_width, 200);
}

TEST(Geometry, BarFillIsCroppedNotSqueezed) {
    Rect bar{10, 20, 400, 24};
    struct Case {
        float fraction;
        bool visible;
        float width;
    } cases[] = {{0, false, 0}, {0.005f, false, 0}, {0.25f, true, 100}, {1, true, 400}, {3, true, 400}};
    // On the 400-wide bar, 0.25 fills 100 and 3 is held at the full 400. A fraction of 0.005 would
    // fill only 2 pixels, and that counts as nothing to draw, just like 0.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fraction);
        BarFill fill = bar_fill(bar, c.fraction);
        EXPECT_EQ(fill.visible, c.visible);
        if (!c.visible)
            continue;
        EXPECT_FLOAT_EQ(fill.rect.w, c.width);
        EXPECT_FLOAT_EQ(fill.uv.u1, c.width / 400);  // the left part of the picture
        EXPECT_FLOAT_EQ(fill.uv.u0, 0);
    }
}

// The pixel size is divided by the current scale and multiplied by the new one, so 1080x680 at 1
// becomes 2160x1360 at 2. The minimum is 920x600 times the new scale, and a smaller window is
// raised to it.
TEST(Geometry, AnotherContentScaleKeepsTheLogicalSize) {
    struct Case {
        const char* name;
        float current, reported;
        Vec2 window;
        std::optional<Rescale> expected;
    };
    // The step from 1.5 to 1.505 is about 0.33 %, so nothing changes. Going from 1.5 to 1,
    // 1000x700 becomes about 667x467 and is lifted to 920x600.
    const Case cases[] = {
        {"the same scale", 1.0f, 1.0f, {1080, 680}, std::nullopt},
        {"a difference below one per cent", 1.5f, 1.505f, {1620, 1020}, std::nullopt},
        {"to a monitor at 200 %", 1.0f, 2.0f, {1080, 680}, Rescale{2.0f, {2160, 1360}, {1840, 1200}}},
        {"back to 100 %", 2.0f, 1.0f, {2160, 1360}, Rescale{1.0f, {1080, 680}, {920, 600}}},
        {"150 % from the smallest window", 1.0f, 1.5f, {920, 600}, Rescale{1.5f, {1380, 900}, {1380, 900}}},
        {"never below the smallest size", 1.5f, 1.0f, {1000, 700}, Rescale{1.0f, {920, 600}, {920, 600}}},
        {"a reported scale above 4 is 4", 1.0f, 8.0f, {1080, 680}, Rescale{4.0f, {4320, 2720}, {3680, 2400}}},
        {"nothing reported is 0.5", 1.0f, 0.0f, {1080, 680}, Rescale{0.5f, {540, 340}, {460, 300}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = rescale_window(c.current, c.reported, c.window);
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (!got)
            continue;
        EXPECT_FLOAT_EQ(got->scale, c.expected->scale);
        EXPECT_EQ(got->window, c.expected->window);
        EXPECT_EQ(got->minimum, c.expected->minimum);
    }
}

// Each channel is multiplied by 255 and divided by alpha, then rounded to the nearest value and
// capped at 255. So 16 gives 18.2, rounded to 18, and 64 over 128 gives 127.5, rounded to 128. The
// value 200 over 100 would be 510 and is capped to 255. Alpha passes through unchanged, and alpha
// 0 gives all zeros.
TEST(Palette, PremultipliedColoursBecomeStraightOnce) {
    struct Case {
        const char* name;
        Rgba premultiplied;
        Rgba straight;
    } cases[] = {
        {"opaque unchanged", {245, 209, 134, 255}, {245, 209, 134, 255}},
        {"card fill", {16, 13, 11, 224}, {18, 15, 13, 224}},
        {"divider tint", {194, 177, 144, 210}, {236, 215, 175, 210}},
        {"half transparent", {64, 0, 128, 128}, {128, 0, 255, 128}},
        {"transparent has no colour", {10, 10, 10, 0}, {0, 0, 0, 0}},
        {"channel above alpha is clamped", {200, 0, 0, 100}, {255, 0, 0, 100}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ui::theme::straight_bytes(c.premultiplied), c.straight);
    }
    // The float form is unrounded: the colour is the premultiplied byte over alpha, 16 / 224, and
    // alpha is 224 / 255.
    auto s = ui::theme::straight({16, 13, 11, 224});
    EXPECT_NEAR(s.a, 224 / 255.0, 1e-6);
    EXPECT_NEAR(s.r, 16 / 224.0, 1e-6);
}
