// The classic HTML pages: head and foot (Ask_verh, Ask_niz), current measurements and signals,
// the journal and the interval archive of a chosen day, the alarm frame and the frame-only
// pages. Each builder appends lines to the list it is given. Every text taken from the tag
// table or a day file is HTML-escaped; the pages are built as UTF-8 (the classic server
// re-encodes them in windows-1251).
#pragma once
#include <string>
#include <memory>
#include <string_view>

#include "platform/string_list.h"
#include "web/report_hooks.h"
#include "web/streamed_lines.h"

// Month labels, entries 1..12.
extern const char* const ListMonth[13];

// Current values: kind "ti" lists the analog tags, "ts" the discrete ones; the raw query
// "p_ti=<object key>" (or "p_ti=all", or none) chooses the object.
void Ask_tek_Izmer(const std::string& kind, const std::string& query, platform::StringList& lines);
// The day form and the journal table of the chosen day.
void Ask_REG(const std::string& kind, const std::string& query, platform::StringList& lines);
// Frame-only pages: they add nothing.
void Ask_MS_Slave(const std::string& kind, const std::string& query, platform::StringList& lines);
void Ask_MS_Slavedel(const std::string& kind, const std::string& query, platform::StringList& lines);

// The whole page "/reg.php" or "/arch.php" of a raw query, made from its day file while it is
// written (the same lines as Ask_classic_page gives); null for other documents. Throws when
// the query names no existing date or the day file exists but cannot be opened.
std::unique_ptr<TLineSource> Day_page(const std::string& document, const std::string& query);

// A whole classic page (head, body, foot) when `document` is one of the pages; false otherwise.
bool Ask_classic_page(const std::string& document, const std::string& query, platform::StringList& lines);

// The column names of an archive header line as the archive page reads them: each name runs
// between a pair of quotes ('"' sought first, '\'' only when no '"' is left), the rest up to
// and including the next ';' after it is skipped; text outside quotes gives no name.
platform::StringList Archive_column_names(std::string_view header);
