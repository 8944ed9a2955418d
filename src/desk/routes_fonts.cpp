// The fonts the page offers for on-screen texts, and the one-click download of a free family.

#include "core/json.h"
#include "desk/fonts.h"
#include "desk/request.h"
#include "desk/routes.h"

namespace montra {

void get_fonts(Handler&, Request& req, const RoutePath&) {
  Json system = Json::array();
  for (const std::string& f : list_fonts()) system.push_back(f);
  req.send_json(Json{{"system", std::move(system)}, {"extra", extra_fonts(fonts_dir())}});
}

void post_fonts_install(Handler&, Request& req, const RoutePath&) {
  const Json request = req.json_body();
  const Json answer = install_font(text_of(get_or_null(request, "family")), fonts_dir(), font_repository());
  req.send_json(answer, answer.contains("error") ? 400 : 200);
}

}  // namespace montra
