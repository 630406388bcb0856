#include "ui/panels/panels.hpp"
#include "ui/panels/widgets.hpp"

namespace ui::panels {

namespace {

using namespace theme::palette;

constexpr const char* statement =
    " Quorvale is a free, strictly non-commercial private fan project with full credits to Vantorri GmbH, "
    "not "
    "affiliated with or endorsed by Vantorri GmbH or the Keldmark dev team.";
constexpr const char* points =
    "• Strictly free and non-commercial: no monetization, no shop, no donations.\n"
    "\n"
    "• Independent private launcher & server: not affiliated with or endorsed by Vantorri GmbH or the "
    "Keldmark dev "
    "team.\n"
    "• Typography uses Cinzel (SIL Open Font License 1.1).\n"
    "• This standalone launcher updates itself and game files automatically online from your private server.";

}  // namespace

void draw_credits_card(const LauncherApp& app, const Theme& theme, float available_width) {
    float content = layout::credits_content_width(available_width);
    text(theme.fonts.cinzel(14.5f), amber, "CREDITS & NON-COMMERCIAL ATTRIBUTION");
    space(theme, 4);
    divider(theme, app.images[ImageId::divider], layout::credits_divider_width(available_width));
    space(theme, 10);
    text_wrapped(theme, theme.fonts.cinzel(21), gold, "Vantorri GmbH — Thornhollow Online", content);
    space(theme, 10);
    text_wrapped(theme, theme.fonts.regular(13.5f), text_main, statement, content);
    space(theme, 14);
    text_wrapped(theme, theme.fonts.regular(12.5f), text_muted, points, content);
}

}  // namespace ui::panels
