/*
 * Builds the HTML page of a scheme in three steps that must add to the same list in order.
 * Ask_verh_svg writes the head, the script, the dialogs and the link buttons and leaves the body
 * open; Ask_sheme_svg adds the drawing; Ask_niz_svg closes the body and the document. In the
 * browser the script fetches a numbered JSON feed at once and then every second, and after each
 * answer runs the scheme's own binding lines. The user number chooses the script, the dialog texts
 * and the links shown.
 */
#include "web/mimic_pages.h"

#include "core/project_records.h"
#include "web/http_text.h"
#include "web/schemes.h"
#include "web/scheme_rights.h"

namespace {

bool ControlRight(int32_t user) {
  if (user >= 1 && user <= kol_Users_prof && user < static_cast<int32_t>(Users_prof.size()))
    return Users_prof[static_cast<size_t>(user)].Use_TU;
  return true;
}

// The text starts with a blank because it is joined to the page name in the title. It is not
// escaped here; Ask_verh_svg escapes the joined title. A number outside the table adds nothing.
std::string UserText(int32_t user) {
  if (user >= 1 && user <= kol_Users_prof && user < static_cast<int32_t>(Users_prof.size())) {
    const TUsers_prof& u = Users_prof[static_cast<size_t>(user)];
    return " Работает " + u.Name + " " + u.comment;
  }
  return "";
}

// Ends inside a single-quoted JavaScript string within a double-quoted attribute. Each use must
// add the address, then the closing quotes and '>', the label and the end tag; names put there go
// through JsStringInAttr for that reason.
const char* const kButton = "  <button type=\"button\" class=\"ui-button ui-widget ui-corner-all\" "
                            "onClick=\"javascript:window.location='";

}  // namespace

void Ask_verh_svg(const std::string& /*feed_name*/, const std::string& page_name, int32_t user, int32_t n,
                  platform::StringList& lines) {
  const int32_t k = Find_scheme_of_page(page_name);
  std::shared_ptr<const TPreparedScheme> prepared;
  // A page that belongs to no scheme keeps this white background and has no binding lines, but
  // still gets its script and buttons.
  std::string colour = "#FFFFFF";
  if (k > 0) {
    TList_schemes& s = List_schemes[static_cast<size_t>(k)];
    prepared = Prepared_scheme(k);
    colour = s.BackGroundColor;
  }
  const bool control = ControlRight(user);
  // The number becomes the feed's address in the script: with n 3 the page asks for "3.json".
  const std::string feed = std::to_string(n);
  // The same lines are needed in both success callbacks, the first load and the timer. They are
  // added at the current end of the list, so each call has to stand between the two inserts that
  // open and close its callback.
  auto bindings = [&] {
    if (prepared)
      for (const std::string& l : prepared->jquery_set_attrs) lines.push_back(l);
  };
  lines.insert(lines.end(), {
      "<!DOCTYPE html>",
      "<html ng-app=\"countryApp\">",
      "<head>",
      " <meta name=\"Content-Type\" content=\"text/html; charset=utf-8\">",
      " <meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">",
      " <title>VareVAZAD " + web::HtmlEscape(Find_name_sh_By_Document(page_name) + UserText(user)) + "</title>",
      " <link rel=\"stylesheet\" href=\"./css/jquery-ui.css\">",
      "<style>",
      "@media all and (-ms-high-contrast: none), (-ms-high-contrast: active) {",
      " svg {height :1000px !important;",
      "}",
      "} ",
      "body {background: " + web::HtmlEscape(colour) + ";}",
      "</style>",
      "  <script src=\"./js/jquery.js\"></script>",
      "  <script src=\"./js/jquery-ui.js\"></script>",
      " <script src=\"./js/angular.min.js\"></script>",
      "<script>",
      "  function decimalToHex(d, padding) {",
      "      var hex = Number(d).toString(16);",
      "      padding = typeof (padding) === \"undefined\" || padding === null ? padding = 2 : padding;",
      "     ",
      "      while (hex.length < padding) {",
      "          hex = \"0\" + hex;   ",
      "      } ",
      "     ",
      "      return hex;",
      "  }",
      "  var countryApp = angular.module('countryApp', []);",
      "  countryApp.controller('CountryCtrl', function ($scope, $http, $interval){",
      "    $http.get('" + feed + ".json').success(function(data) {",
      "      $scope.val = data.val;",
  });
  // Placed after the assignment to $scope.val, so the binding lines run with the new values
  // already there.
  bindings();
  // Closes the first request and opens the timer. A successful answer clears label_err, which
  // removes the message that an earlier failed request left.
  lines.insert(lines.end(), {
      "    });",
      "$interval(function(){",
      "    $http.get('" + feed + ".json').success(function(data) {",
      "      $scope.val = data.val;",
      "\t    $( \"#label_err\" ).text( \"\" );",
  });
  bindings();
  // A failed request writes its message into label_err, and the timer goes on asking every 1000
  // ms. The two filters look only at the first character: "0.00" gives "1" from format_off and "0"
  // from format_on, "1" gives the reverse, and "2" gives "0" from both.
  lines.insert(lines.end(), {
      "    }).error(function(data, status) {",
      "\t    console.error('Error occurred:', data, status);",
      "\t    $( \"#label_err\" ).text( 'Нет связи с сервером!' );",
      "\t});",
      "},1000);",
      "  });",
      "  countryApp.filter('format_off', function(){",
      "  return function(text){",
      "    if(text.indexOf(\"0\")===0){",
      "      return \"1\";",
      "    }",
      "    else{",
      "      return \"0\";",
      "    }",
      "  } ",
      "});",
      "countryApp.filter('format_on', function(){",
      "  return function(text){",
      "    if(text.indexOf(\"1\")===0){",
      "      return \"1\";",
      "    }",
      "    else{",
      "     return \"0\";",
      "    }",
      "  }",
      "});",
      "   </script>",
      control ? " <script src=\"./js/scada.js\"></script>" : " <script src=\"./js/no_tu.js\"></script>",
      "</head>",
      "<body ng-controller=\"CountryCtrl\">",
      control ? "<div id=\"dialog-confirm\" title=\"Выберите действие\">"
              : "<div id=\"dialog-confirm\" title=\"Нет прав на управление\">",
      " <label id=\"label2\">Loading...</label>",
      "</div>",
      control ? "<div id=\"dialog-ti\" title=\"Введите число\">" : "<div id=\"dialog-ti\" title=\"Нет прав на управление\">",
      " <label id=\"labelti\">Loading...</label>",
  });
  // The input field is written only with the control right; the dialogs around it keep the same
  // ids either way and differ in their titles.
  if (control)
    lines.push_back(
        " <input type=\"text\" name=\"nameti\" id=\"nameti\" value=\"0\" class=\"text ui-widget-content "
        "ui-corner-all\">");
  lines.insert(lines.end(), {
      "</div>",
      "<p>",
      std::string(kButton) + "index.html'\">Главная</button>",
  });
  // Starts at 2, so entry 1 gets no button from this loop; the index.html button above is written
  // for every page. The index is held below both the count and the vector's size.
  for (int32_t m = 2; m <= Kol_List_schemes && m < static_cast<int32_t>(List_schemes.size()); ++m) {
    const TList_schemes& s = List_schemes[static_cast<size_t>(m)];
    const std::string label = s.comment.empty() ? s.Name_sh : s.comment;
    // Despite its name, Find_Deny_permission_for_sheme must give true for the button to appear.
    // The name is passed with ".html", the same address the button opens.
    if (!s.DonNtShowLink && Find_Deny_permission_for_sheme(s.Name_sh + ".html", user))
      lines.push_back(kButton + web::JsStringInAttr(s.Name_sh) + ".html'\">" + web::HtmlEscape(label) + "</button>");
  }
  for (int32_t m = 1; m <= kol_List_users_schemes && m < static_cast<int32_t>(List_users_schemes.size()); ++m) {
    const TList_users_schemes& u = List_users_schemes[static_cast<size_t>(m)];
    std::string label = u.comment;
    // The comment wins as label; without one, types 1 and 2 get a fixed word and other types show
    // their name.
    if (label.empty()) label = u.Type_of == 1 ? "Журнал" : u.Type_of == 2 ? "Измерения" : u.Name_sh;
    // Here Name_sh is used as it stands, without ".html", both for the permission and for the
    // address.
    if (!u.DonNtShowLink && Find_Deny_permission_for_sheme(u.Name_sh, user))
      lines.push_back(kButton + web::JsStringInAttr(u.Name_sh) + "'\">" + web::HtmlEscape(label) + "</button>");
  }
  // The script's error message goes into this label, so its id must match the one used there.
  lines.insert(lines.end(), {"<label id=\"label_err\"></label>", "</p>"});
}

void Ask_sheme_svg(const std::string& page_name, platform::StringList& lines) {
  const int32_t k = Find_scheme_of_page(page_name);
  // Without a scheme nothing is added, and the page consists of its top and bottom alone.
  if (k < 1) return;
  TList_schemes& s = List_schemes[static_cast<size_t>(k)];
  std::shared_ptr<const TPreparedScheme> prepared = Prepared_scheme(k);
  // A reference, not a copy: it points into the prepared scheme, which the shared pointer above
  // must hold until the insert is done. Without a prepared scheme the drawing comes from the list
  // entry itself.
  const platform::StringList& svg = prepared ? prepared->SVG : s.SVG;
  size_t first = 0;
  if (svg.size() > 3) {
    if (svg[0].find("<svg") == std::string::npos) {
      ++first;
      if (svg[1].find("<svg") == std::string::npos) ++first;
    }
  }
  lines.insert(lines.end(), svg.begin() + static_cast<std::ptrdiff_t>(first), svg.end());
}

void Ask_niz_svg(const std::string& /*document*/, platform::StringList& lines) {
  // Closes the body that Ask_verh_svg opened, so it has to come after the drawing.
  lines.push_back("</body>");
  lines.push_back("</html>");
}
