// Mimic pages through the router: the 82-line head, buttons, rights, the drawing, other pages.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/web/mimic_fixture.h"
#include "web/mimic_pages.h"
#include "web/mimic_router.h"
#include "web/scheme_rights.h"
#include "web/svg_prepare.h"
#include "web/web_service.h"

using namespace webtest;

namespace {

// The head as a page of scheme 1 with the control right, no bindings and no other buttons has it.
const char* const kHead = R"~(<!DOCTYPE html>
<html ng-app="countryApp">
<head>
 <meta name="Content-Type" content="text/html; charset=utf-8">
 <meta http-equiv="Content-Type" content="text/html; charset=utf-8">
 <title>VareVAZAD Котельная</title>
 <link rel="stylesheet" href="./css/jquery-ui.css">
<style>
@media all and (-ms-high-contrast: none), (-ms-high-contrast: active) {
 svg {height :1000px !important;
}
} 
body {background: #C0C0C0;}
</style>
  <script src="./js/jquery.js"></script>
  <script src="./js/jquery-ui.js"></script>
 <script src="./js/angular.min.js"></script>
<script>
  function decimalToHex(d, padding) {
      var hex = Number(d).toString(16);
      padding = typeof (padding) === "undefined" || padding === null ? padding = 2 : padding;
     
      while (hex.length < padding) {
          hex = "0" + hex;   
      } 
     
      return hex;
  }
  var countryApp = angular.module('countryApp', []);
  countryApp.controller('CountryCtrl', function ($scope, $http, $interval){
    $http.get('1.json').success(function(data) {
      $scope.val = data.val;
    });
$interval(function(){
    $http.get('1.json').success(function(data) {
      $scope.val = data.val;
	    $( "#label_err" ).text( "" );
    }).error(function(data, status) {
	    console.error('Error occurred:', data, status);
	    $( "#label_err" ).text( 'Нет связи с сервером!' );
	});
},1000);
  });
  countryApp.filter('format_off', function(){
  return function(text){
    if(text.indexOf("0")===0){
      return "1";
    }
    else{
      return "0";
    }
  } 
});
countryApp.filter('format_on', function(){
  return function(text){
    if(text.indexOf("1")===0){
      return "1";
    }
    else{
     return "0";
    }
  }
});
   </script>
 <script src="./js/scada.js"></script>
</head>
<body ng-controller="CountryCtrl">
<div id="dialog-confirm" title="Выберите действие">
 <label id="label2">Loading...</label>
</div>
<div id="dialog-ti" title="Введите число">
 <label id="labelti">Loading...</label>
 <input type="text" name="nameti" id="nameti" value="0" class="text ui-widget-content ui-corner-all">
</div>
<p>
  <button type="button" class="ui-button ui-widget ui-corner-all" onClick="javascript:window.location='index.html'">Главная</button>
<label id="label_err"></label>
</p>
)~";

// Sends a GET with an empty third argument through Ask_Web_svg for one user and gives back the
// body. User 0, the default, stands for no named user. An empty answer means that there is no such
// page, so the content type and the cache rule are checked only when a body came back.
std::string Page(const std::string& document, int user = 0) {
  std::string type, cache;
  std::string r = Ask_Web_svg("GET", document, "", user, type, cache);
  if (!r.empty()) {
    EXPECT_EQ(type, "text/html");
    EXPECT_EQ(cache, "no-cache");
  }
  return r;
}

// Gives one navigation button row exactly as the head writes it, with the two leading spaces and
// the closing line feed, so that joined calls can be searched for as one run of buttons in their
// order.
std::string Btn(const std::string& target, const std::string& label) {
  return "  <button type=\"button\" class=\"ui-button ui-widget ui-corner-all\" "
         "onClick=\"javascript:window.location='" + target + "'\">" + label + "</button>\n";
}

class MimicPages : public ::testing::Test {
 protected:
  // Each test starts with boiler as scheme 1, so schemes added later are numbered from 2. The
  // drawing has two rows before its <svg> row, and the pages expected below leave them out.
  void SetUp() override {
    Application_path = dir.path();
    int k = AddScheme("boiler", "Котельная", {"<?xml version=\"1.0\"?>", "<!DOCTYPE svg>", "<svg>", "<g/>", "</svg>"});
    // This colour reaches the body background rule of the page. A page without a scheme gets
    // #FFFFFF instead.
    List_schemes[k].BackGroundColor = "#C0C0C0";
  }
  testutil::TempDir dir;
};

TEST_F(MimicPages, HeadDrawingAndEndOfTheFirstScheme) {
  const std::string expect = std::string(kHead) + "<svg>\n<g/>\n</svg>\n</body>\n</html>\n";
  // The root, index.html and the scheme's own name must give the same bytes, so the whole page is
  // compared and not just a part of it.
  EXPECT_EQ(Page("/"), expect);
  EXPECT_EQ(Page("/index.html"), expect);
  EXPECT_EQ(Page("/boiler.html"), expect);
  // 82 rows, of which the binding rows 33 and 39 and the button rows 79 and 80 give no line here.
  EXPECT_EQ(platform::SplitLines(kHead).size(), 78u);
}

TEST_F(MimicPages, BindingsButtonsAndTheFeedNumber) {
  // A scheme without a title is shown by its name, both in the page title and on its button.
  AddScheme("s2", "", {"<svg id=\"two\">"});
  // A hidden scheme gets no button but keeps its place in the numbering: s4 is scheme 4, not 3.
  AddScheme("s3", "Третья", {"<svg>"}, /*hidden=*/true);
  AddScheme("s4", "Четвёртая", {"<svg>"});
  // With an empty label the third argument chooses the text: 1 gives "Журнал", 2 gives
  // "Измерения", and 0 falls back to the document name, as own.html shows.
  AddExtraPage("/alarm.php", "", 1);
  AddExtraPage("trend.html", "", 2);
  AddExtraPage("own.html", "", 0);
  AddExtraPage("gone.html", "x", 0, /*hidden=*/true);
  // Bindings are counted from 1, so element 0 is an empty filler and the count is 1 although the
  // vector holds two elements.
  List_schemes[2].change_gr_prim = {{}, {"r", "fill", "attr", "", "val.A", 1}};
  List_schemes[2].Kol_change_gr_prim = 1;
  AddTag("A", "1");
  Prepare_SVG();
  std::string p = Page("/s2.html");
  EXPECT_NE(p.find(" <title>VareVAZAD s2</title>\n"), std::string::npos);
  // The page of scheme 2 asks for 2.json. The binding must stand in the first load, so that the
  // drawing does not wait a second for its values, and again in the repeated request checked next.
  EXPECT_NE(p.find("    $http.get('2.json').success(function(data) {\n      $scope.val = data.val;\n"
                   "$( \"#r\" ).attr({ fill: val.A});\n    });\n"),
            std::string::npos);
  EXPECT_NE(p.find("\t    $( \"#label_err\" ).text( \"\" );\n$( \"#r\" ).attr({ fill: val.A});\n    }).error("),
            std::string::npos);
  // Schemes come first and extra pages after them, each group in the order of adding. Scheme 1 is
  // linked as index.html, while the hidden s3 and gone.html are absent.
  const std::string buttons = Btn("index.html", "Главная") + Btn("s2.html", "s2") + Btn("s4.html", "Четвёртая") +
                              Btn("/alarm.php", "Журнал") + Btn("trend.html", "Измерения") +
                              Btn("own.html", "own.html") + "<label id=\"label_err\"></label>\n</p>\n";
  EXPECT_NE(p.find(buttons), std::string::npos) << p;
  EXPECT_NE(p.find("</p>\n<svg id=\"two\">\n</body>\n</html>\n"), std::string::npos);  // short drawings go whole
}

TEST_F(MimicPages, RightsOfTheUser) {
  AddScheme("s2", "Вторая", {"<svg>"});
  AddScheme("s3", "Третья", {"<svg>"});
  AddExtraPage("own.html", "Своя");
  std::filesystem::create_directories(Application_path + "/web_main");
  testutil::WriteFile(Application_path + "/web_main/own.html", "own");
  // The last argument lists what the user may not open. "s3" gets the ending .html, while entries
  // that already contain it stay as they are. The second run of the preparation must not turn
  // s3.html into s3.html.html.
  AddUser("oper", "p", true, true, {"s3", "S2.html", "own.html", "boiler.html.bak"});
  AddUser("view", "p", false, false, {"boiler"});
  Prepare_permissions_Users();
  Prepare_permissions_Users();  // idempotent
  EXPECT_EQ(Users_prof[1].Sheme_permission,
            (std::vector<std::string>{"s3.html", "S2.html", "own.html", "boiler.html.bak"}));

  std::string oper = Page("/", 1);
  EXPECT_NE(oper.find(" <title>VareVAZAD Котельная Работает oper </title>\n"), std::string::npos);
  EXPECT_NE(oper.find("<svg>\n<g/>\n</svg>\n"), std::string::npos);  // a longer entry bars nothing
  EXPECT_NE(oper.find(Btn("s2.html", "Вторая")), std::string::npos);   // case differs: not barred
  EXPECT_EQ(oper.find("s3.html"), std::string::npos);
  EXPECT_EQ(oper.find("own.html"), std::string::npos);
  // A barred scheme still answers with its head and buttons, so the user can go elsewhere, but a
  // barred own page gives an empty answer.
  EXPECT_EQ(Page("/s3.html", 1).find("<svg>"), std::string::npos);  // barred: head and buttons only
  EXPECT_EQ(Page("/\\s3.html", 1), "");                             // no such page
  EXPECT_EQ(Page("/own.html", 1), "");                               // barred own page: 404
  // User 2 has only boiler in the list, so the same document is read from web_main for this user.
  EXPECT_EQ(Page("/own.html", 2), "own");

  std::string view = Page("/", 2);
  EXPECT_NE(view.find(" <script src=\"./js/no_tu.js\"></script>\n"), std::string::npos);
  EXPECT_NE(view.find("<div id=\"dialog-confirm\" title=\"Нет прав на управление\">\n"), std::string::npos);
  EXPECT_NE(view.find("<div id=\"dialog-ti\" title=\"Нет прав на управление\">\n <label id=\"labelti\">Loading..."
                      "</label>\n</div>\n"),
            std::string::npos);
  // Without the control right the number field is left out of the dialog, not merely disabled.
  EXPECT_EQ(view.find("nameti"), std::string::npos);
  // Scheme 1 barred at "/": the head and buttons, no drawing.
  EXPECT_EQ(view.find("<g/>"), std::string::npos);
  EXPECT_NE(view.find("</p>\n</body>\n</html>\n"), std::string::npos);

  // The check itself.
  EXPECT_FALSE(Find_Deny_permission_for_sheme("/s3.html", 1));
  // False means barred. One leading slash or backslash is skipped before the comparison, which
  // heeds case. User 0 and user 3, who is past the two added here, are let through.
  EXPECT_FALSE(Find_Deny_permission_for_sheme("\\s3.html", 1));
  EXPECT_TRUE(Find_Deny_permission_for_sheme("s3.html", 0));
  EXPECT_TRUE(Find_Deny_permission_for_sheme("s3.html", 3));
  EXPECT_TRUE(Find_Deny_permission_for_sheme("s3.HTML", 1));
}

TEST_F(MimicPages, NoSchemesAndNoSuchPages) {
  // Count and list are cleared together to undo the scheme that SetUp added. The root must still
  // give a page, with feed number 1.
  Kol_List_schemes = 0;
  List_schemes.clear();
  std::string p = Page("/");
  EXPECT_NE(p.find("$http.get('1.json')"), std::string::npos);
  EXPECT_NE(p.find("body {background: #FFFFFF;}"), std::string::npos);
  EXPECT_NE(p.find("</p>\n</body>\n</html>\n"), std::string::npos);
  EXPECT_EQ(Page("/nothing.html"), "");
}

TEST_F(MimicPages, DocumentLookups) {
  // With boiler as scheme 1 these become 2, 3 and 4. The last one repeats a name, so a lookup by
  // document never reaches it.
  AddScheme("s2", "", {});
  AddScheme("s3", "Третья", {});
  AddScheme("s2", "dup", {});
  EXPECT_EQ(Find_svg("/"), 1);
  EXPECT_EQ(Find_svg("\\"), 1);
  EXPECT_EQ(Find_svg("index.html"), 1);
  EXPECT_EQ(Find_svg("s3.html"), 3);
  EXPECT_EQ(Find_svg("s2.html"), 2);  // the first of equal names
  // Find_svg wants the document without its leading slash and answers 0 when nothing matches.
  // Find_name_sh_By_Document below takes it with the slash.
  EXPECT_EQ(Find_svg("/s3.html"), 0);
  EXPECT_EQ(Find_name_sh_By_Document("/s2.html"), "s2");
  EXPECT_EQ(Find_name_sh_By_Document("/s3.html"), "Третья");
  EXPECT_EQ(Find_name_sh_By_Document("/x.html"), "");
  EXPECT_NE(Page("/s3.html").find("$http.get('3.json')"), std::string::npos);
}

}  // namespace
