/*
 * Checks what render_markdown_html makes of a body: its HTML, its plain text, and how large the
 * HTML may grow. Two tables of cases feed parameterised tests; one compares exact output, the
 * other checks the size bounds and whether the markup was kept or gave way to escaped plain text.
 * Single tests build their bodies from the limit constants, so they sit right at or just past a
 * limit even when its value changes. Several expected fallbacks are computed with text_as_html,
 * which has its own test against literal strings, so a fault there shows up separately. The tests
 * keep no state between them and need no order.
 */
#include "backend/text/markdown_html.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "backend/text/html_escape.hpp"

namespace zb::text {
namespace {

// One body with both of its expected renderings, compared in full, so a line feed too many at the
// end of either string fails the case.
struct RenderCase {
  // Becomes part of the test's name, so it must be unique in the table and hold only letters,
  // digits and underscores, as GoogleTest requires.
  std::string name;
  std::string body;
  // Includes the line feed that follows each closing block tag.
  std::string html;
  // Holds no tags: inline HTML such as <b> adds nothing here, though the HTML shows it as escaped
  // characters.
  std::string plain_text;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// RenderCase. Without it a failing case would be described by the raw bytes of the struct.
void PrintTo(const RenderCase& c, std::ostream* os) {
  *os << c.name;
}

// The parameterised tests register as "Bodies/MarkdownRendering", the plain TESTs below as
// "MarkdownRendering". The prefix keeps the two suites apart, which matters because one suite
// can't mix fixture classes; a test filter has to name both to run both.
class MarkdownRendering : public testing::TestWithParam<RenderCase> {};

TEST_P(MarkdownRendering, GivesSafeHtmlAndThePlainText) {
  const RenderCase& c = GetParam();
  const RenderedMarkdown rendered = render_markdown_html(c.body);
  EXPECT_EQ(rendered.html, c.html);
  EXPECT_EQ(rendered.plain_text, c.plain_text);
}

// Names each case after its content instead of its index, so that adding a row in the middle
// doesn't rename the rows after it.
std::string case_name(const testing::TestParamInfo<RenderCase>& info) {
  return info.param.name;
}

// Each row pins one rule in both outputs. Blocks are joined by a line feed in the plain text, and
// a rule brings a line feed of its own: "a", a rule and "b" give "a\n\n---\nb", and a rule alone
// gives "\n---". A link whose address is refused keeps its inner markup and loses only the anchor,
// as in the ftp row, where <strong> stays. An image is replaced by its description, and a single
// line break in a paragraph becomes <br />.
INSTANTIATE_TEST_SUITE_P(
    Bodies, MarkdownRendering,
    testing::Values(
        RenderCase{"Empty", "", "", ""},
        RenderCase{"InlineHtmlShowsLiterally", "<b>x</b>", "<p>&lt;b&gt;x&lt;/b&gt;</p>\n", "x"},
        RenderCase{"HtmlBlockShowsLiterallyWithoutPlainText", "<div onclick=\"go()\">\n*a*\n</div>",
                   "&lt;div onclick=&quot;go()&quot;&gt;\n*a*\n&lt;/div&gt;\n", ""},
        RenderCase{"ScriptBlockInAList", "- <script>alert(1)</script>",
                   "<ul>\n<li>\n&lt;script&gt;alert(1)&lt;/script&gt;\n</li>\n</ul>\n", ""},
        RenderCase{"CommentAndProcessingInstruction", "a <!-- c --> <?php x ?> b",
                   "<p>a &lt;!-- c --&gt; &lt;?php x ?&gt; b</p>\n", "a   b"},
        RenderCase{"RuleAlone", "---", "<hr />\n", "\n---"},
        RenderCase{"RuleBetweenParagraphs", "a\n\n***\n\nb", "<p>a</p>\n<hr />\n<p>b</p>\n",
                   "a\n\n---\nb"},
        RenderCase{"TickedTask", "- [x] done",
                   "<ul>\n<li><input type=\"checkbox\" checked=\"\" disabled=\"\" /> done</li>\n"
                   "</ul>\n",
                   "[x] done"},
        RenderCase{"ImageShowsItsDescription", "![cat](https://example.org/cat.png \"a cat\")",
                   "<p>cat</p>\n", "cat"},
        RenderCase{"ImageDescriptionKeepsItsEmphasis", "![a *big* cat](cat.png)",
                   "<p>a <em>big</em> cat</p>\n", "a big cat"},
        RenderCase{"SafeLinkStays", "[site](https://example.org/a \"Title\")",
                   "<p><a href=\"https://example.org/a\" title=\"Title\">site</a></p>\n", "site"},
        RenderCase{
            "LinkPointsToTheNormalisedAddress", "[ru](<HTTPS://Пример.РФ/путь?q=a&b>)",
            "<p><a href=\"https://xn--e1afmkfd.xn--p1ai/%D0%BF%D1%83%D1%82%D1%8C?q=a&amp;b\">"
            "ru</a></p>\n",
            "ru"},
        RenderCase{"JavascriptLinkKeepsOnlyItsText", "[site](javascript:alert(1))", "<p>site</p>\n",
                   "site"},
        RenderCase{"RelativeLinkKeepsOnlyItsText", "[site](/relative/path)", "<p>site</p>\n",
                   "site"},
        RenderCase{"FtpLinkKeepsOnlyItsText", "[**site**](ftp://example.org/f)",
                   "<p><strong>site</strong></p>\n", "site"},
        RenderCase{"LinkWithCredentialsKeepsOnlyItsText", "[x](https://user:pw@example.org)",
                   "<p>x</p>\n", "x"},
        RenderCase{"IpLiteralLinkKeepsOnlyItsText", "[x](https://[::1]:8080/)", "<p>x</p>\n", "x"},
        RenderCase{"UriAutolinkStays", "<https://example.org/x>",
                   "<p><a href=\"https://example.org/x\">https://example.org/x</a></p>\n",
                   "https://example.org/x"},
        RenderCase{"BareAddressIsNotALink", "see https://example.org",
                   "<p>see https://example.org</p>\n", "see https://example.org"},
        RenderCase{"EmailAutolinkIsText", "mail <a@b.c>", "<p>mail a@b.c</p>\n", "mail a@b.c"},
        RenderCase{"EmailAutolinkInAQuoteIsText", "> x\n> y <a@b.c>",
                   "<blockquote>\n<p>x<br />\ny a@b.c</p>\n</blockquote>\n", "x\ny a@b.c"},
        RenderCase{"EmailAutolinkOnAnIndentedLineIsText", "- x\n\t<a@b.c>",
                   "<ul>\n<li>x<br />\na@b.c</li>\n</ul>\n", "x\na@b.c"},
        RenderCase{"MailtoLinkStays", "[a@b.c](mailto:a@b.c) or <a@b.c>",
                   "<p><a href=\"mailto:a@b.c\">a@b.c</a> or a@b.c</p>\n", "a@b.c or a@b.c"},
        RenderCase{"MailtoAutolinkStays", "<mailto:a@b.c>",
                   "<p><a href=\"mailto:a@b.c\">mailto:a@b.c</a></p>\n", "mailto:a@b.c"},
        RenderCase{"HeadingAttributes", "## Plan {#plan .todo .wide}",
                   "<h2 id=\"plan\" class=\"todo wide\">Plan</h2>\n", "Plan"},
        RenderCase{"HeadingAttributeValuesAreEscaped", "# T {#a\"onclick=\"x .c&d .e>f}",
                   "<h1 id=\"a&quot;onclick=&quot;x\" class=\"c&amp;d e&gt;f\">T</h1>\n", "T"},
        RenderCase{"HeadingAttributesAfterInlineHtmlStayText", "# T {#a <b>}",
                   "<h1>T {#a &lt;b&gt;}</h1>\n", "T {#a }"},
        RenderCase{"SetextHeadingAttributes",
                   "Title *one* {#t}\n===", "<h1 id=\"t\">Title <em>one</em></h1>\n", "Title one"},
        RenderCase{"HeadingWithoutAttributeBlock", "# a {b} c", "<h1>a {b} c</h1>\n", "a {b} c"},
        RenderCase{"HeadingWithOtherWordsOnly", "# Sum {x=1}", "<h1>Sum</h1>\n", "Sum"},
        RenderCase{"HardAndSoftBreaks", "a  \nb\nc", "<p>a<br />\nb<br />\nc</p>\n", "a\nb\nc"},
        RenderCase{"LineBreakShowsAsOne", "a\nb", "<p>a<br />\nb</p>\n", "a\nb"},
        RenderCase{"CarriageReturnLineBreaks", "a\r\nb\rc", "<p>a<br />\nb<br />\nc</p>\n",
                   "a\nb\nc"},
        RenderCase{"BlankLineStartsAParagraph", "a\n\nb", "<p>a</p>\n<p>b</p>\n", "a\nb"},
        RenderCase{"ListTypedLineByLine", "- milk\n- eggs\n- tea",
                   "<ul>\n<li>milk</li>\n<li>eggs</li>\n<li>tea</li>\n</ul>\n", "milk\neggs\ntea"},
        RenderCase{"LinesOfAnAddress", "Ул. Ленина, 1\nкв. 5\n*Москва*",
                   "<p>Ул. Ленина, 1<br />\nкв. 5<br />\n<em>Москва</em></p>\n",
                   "Ул. Ленина, 1\nкв. 5\nМосква"},
        RenderCase{"QuoteWithALineBreak", "> a\n> b",
                   "<blockquote>\n<p>a<br />\nb</p>\n</blockquote>\n", "a\nb"},
        RenderCase{"LinesOfAListItem", "- a\n  b", "<ul>\n<li>a<br />\nb</li>\n</ul>\n", "a\nb"},
        RenderCase{"CodeBlockAndInlineCode", "```\n<x>\n```\n`y` z",
                   "<pre><code>&lt;x&gt;\n</code></pre>\n<p><code>y</code> z</p>\n", "<x>\ny z"},
        RenderCase{"TableRowsAreLinesWithTheirCellsApart",
                   "Итог:\n\n| a | b |\n|---|:-:|\n| c | |\n\nконец",
                   "<p>Итог:</p>\n<table>\n<thead>\n<tr>\n<th>a</th>\n"
                   "<th align=\"center\">b</th>\n</tr>\n</thead>\n<tbody>\n<tr>\n<td>c</td>\n"
                   "<td align=\"center\"></td>\n</tr>\n</tbody>\n</table>\n<p>конец</p>\n",
                   "Итог:\na | b\nc | \nконец"},
        RenderCase{"OnlyTrailingLineFeedsAreRemoved", "\\\n\n\ttext  ",
                   "<p>\\</p>\n<pre><code>text  \n</code></pre>\n", "\\\ntext  "},
        RenderCase{"MalformedUtf8IsReplaced",
                   "a\xff"
                   "b\xe2\x82",
                   "<p>a\uFFFDb\uFFFD</p>\n", "a\uFFFDb\uFFFD"},
        RenderCase{"NoSmartPunctuation", "\"a\" -- 'b'...", "<p>&quot;a&quot; -- 'b'...</p>\n",
                   "\"a\" -- 'b'..."}),
    case_name);

// The same body is rendered at exactly kMaxMarkdownBytes and then one byte longer, which pins the
// limit as inclusive.
TEST(MarkdownRendering, ParsesBodiesUpToTheLimitOnly) {
  std::string body = "**a** <b>";
  body.resize(kMaxMarkdownBytes, 'x');
  const RenderedMarkdown at_limit = render_markdown_html(body);
  EXPECT_TRUE(at_limit.html.starts_with("<p><strong>a</strong> &lt;b&gt;xx")) << at_limit.html;
  // The inline <b> is missing from the plain text, so the space before it meets the filler
  // directly.
  EXPECT_TRUE(at_limit.plain_text.starts_with("a xx"));

  // This one byte takes the body over the limit, after which its Markdown is no longer
  // interpreted.
  body += 'x';
  const RenderedMarkdown over = render_markdown_html(body);
  // The opening "**a** <b>" is 9 bytes long, so substr(9) is the filler, which needs no escaping.
  // The asterisks stay as typed, and the plain text below is the whole body, markup included.
  EXPECT_EQ(over.html, "**a** &lt;b&gt;" + body.substr(9));
  EXPECT_EQ(over.plain_text, body);
}

// Covers the path of bodies over the Markdown limit, where line breaks and the HTML size bound are
// handled without the parser.
TEST(MarkdownRendering, ShowsALongBodyAsEscapedLines) {
  // The line feeds alone fill the limit, so the first line puts the body over it. Its "\r\n" must
  // count as one break, not two.
  const std::string body = "<i>\"x\" & 'y'</i>\r\n" + std::string(kMaxMarkdownBytes, '\n');
  const RenderedMarkdown over = render_markdown_html(body);
  std::string lines;
  // Each line feed grows from 1 byte to the 7 of "<br />\n". The exact comparison therefore needs
  // kMaxRenderedHtmlBytes to stay above seven times kMaxMarkdownBytes plus the first line;
  // otherwise the output would be cut and this expectation would fail.
  for (std::size_t i = 0; i < kMaxMarkdownBytes; ++i) lines += "<br />\n";
  EXPECT_EQ(over.html, "&lt;i&gt;\"x\" &amp; 'y'&lt;/i&gt;<br />\n" + lines);
  EXPECT_EQ(over.plain_text, body);

  // However long the body, its HTML stays within the bound; the plain text stays whole.
  const std::string huge(20 * kMaxRenderedHtmlBytes, '<');
  const RenderedMarkdown cut = render_markdown_html(huge);
  EXPECT_LE(cut.html.size(), kMaxRenderedHtmlBytes);
  // The cut falls between whole entities of 4 bytes and leaves 3 for the "…". With a bound of
  // 32768 that is 8191 entities, 32764 bytes, plus 3, or 32767. The lower bound catches a cut that
  // throws away more than it has to.
  EXPECT_GT(cut.html.size(), kMaxRenderedHtmlBytes - 8);
  EXPECT_TRUE(cut.html.starts_with("&lt;&lt;"));
  EXPECT_TRUE(cut.html.ends_with("&lt;…")) << cut.html.substr(cut.html.size() - 16);
  EXPECT_EQ(cut.plain_text, huge);
}

// Markup that holds no text would leave the bubble empty: the body shows as its characters,
// and Copy gives them.
TEST(MarkdownRendering, ShowsMarkupWithoutTextAsItsCharacters) {
  // Empty list items, nested empty quotes, a heading and a code block without content, and an
  // image without a description: each parses to valid markup that has nothing to show.
  for (const std::string body :
       {"- ", "> > -", "#", "```\n```", "-\n- >\n  -", "![](https://example.org/a.png)"}) {
    SCOPED_TRACE(body);
    const RenderedMarkdown rendered = render_markdown_html(body);
    EXPECT_EQ(rendered.html, text_as_html(body, HtmlEscape::text, kMaxRenderedHtmlBytes));
    EXPECT_EQ(rendered.plain_text, body);
  }
  // Control rows: a rule, a task marker and an image's description are text enough.
  EXPECT_EQ(render_markdown_html("---").html, "<hr />\n");
  // The empty quote inside the item adds nothing, but the task marker alone is enough to avoid the
  // fallback.
  EXPECT_EQ(render_markdown_html("- [x]\n  >").plain_text, "[x]");
  EXPECT_EQ(render_markdown_html("![кот](https://example.org/a.png)").html, "<p>кот</p>\n");
}

// Declared ahead because a test above the definition uses it.
std::string repeated(std::string_view piece, std::size_t times);

// A table too wide to lay out shows as its plain text: a line per row, the cells apart, so
// that what is shown and what Copy gives read alike.
TEST(MarkdownRendering, ShowsARefusedTableAsALinePerRow) {
  std::string head;
  std::string rule;
  std::string row;
  std::string head_line;
  std::string row_line;
  // The loop runs to kMaxTableColumns inclusive, which makes one column more than the limit. After
  // columns 0 and 1, head is "| c0 | c1 " and head_line is "c0 | c1".
  for (std::size_t column = 0; column <= kMaxTableColumns; ++column) {
    const std::string n = std::to_string(column);
    head += "| c" + n + " ";
    rule += "|---";
    row += "| v" + n + " ";
    // The separator goes before each cell but the first, so a line neither starts nor ends with
    // it.
    head_line += (column > 0 ? " | c" : "c") + n;
    row_line += (column > 0 ? " | v" : "v") + n;
  }
  const std::string body = head + "|\n" + rule + "|\n" + row + "|\n" + row + "|";
  const RenderedMarkdown rendered = render_markdown_html(body);
  // The rule row has no line of its own, and the last row ends without a line feed.
  const std::string lines = head_line + "\n" + row_line + "\n" + row_line;
  EXPECT_EQ(rendered.plain_text, lines);
  EXPECT_EQ(rendered.html, text_as_html(lines, HtmlEscape::text, kMaxRenderedHtmlBytes));
  // Three lines have two breaks between them. This count doesn't depend on text_as_html, unlike
  // the comparison above.
  EXPECT_EQ(std::ranges::count(rendered.html, '\n'), 2) << rendered.html;
}

// The bounds are those of the body as it came: bytes replaced by U+FFFD grow the text that is
// parsed, never what its HTML may grow to.
TEST(MarkdownRendering, MeasuresTheBoundsOnTheBodyAsItCame) {
  // Each piece is 4 bytes and 6 once repaired. As markup a quote takes 38 bytes, so 50 need 1900:
  // over eight times the 200 bytes that came, yet under eight times the 300 repaired ones. A bound
  // measured on the repaired text would let the markup through and fail the next check.
  const std::string quotes = repeated(">\x80\n\n", 50);
  const RenderedMarkdown rendered = render_markdown_html(quotes);
  EXPECT_LE(rendered.html.size(), kRenderedHtmlGrowth * quotes.size());
  EXPECT_EQ(rendered.plain_text, repeated("\uFFFD\n", 49) + "\uFFFD");
  // Control: the same quotes of a valid letter keep their markup while they fit.
  const std::string few = repeated(">\x80\n\n", 3);
  // Three quotes need 114 bytes of HTML, more than eight times their 12, so this also relies on
  // small bodies getting a minimum allowance.
  EXPECT_NE(render_markdown_html(few).html.find("<blockquote>"), std::string::npos);

  // A body at the Markdown limit whose replaced bytes push its repaired form over it is
  // still parsed.
  std::string at_limit = "**a** \xff";
  // The single byte 0xff becomes the 3 bytes of U+FFFD, which puts the repaired text 2 bytes over
  // the limit.
  at_limit.resize(kMaxMarkdownBytes, 'x');
  EXPECT_TRUE(render_markdown_html(at_limit).html.starts_with("<p><strong>a</strong> \uFFFDx"));
}

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// The longest body that the parser takes made of `piece` after `head`, ending in `tail`.
std::string filled(std::string_view head, std::string_view piece, std::string_view tail = "") {
  // Stops at the last whole piece that still leaves room for the tail, so the result may fall
  // short of the limit by less than one piece. The piece must not be empty, because only its
  // growth ends the loop.
  std::string body(head);
  while (body.size() + piece.size() + tail.size() <= kMaxMarkdownBytes) body += piece;
  return body + std::string(tail);
}

// A body chosen to strain the renderer, with the outcome expected of its markup rather than the
// exact HTML.
struct BoundCase {
  std::string name;
  // Must not exceed kMaxMarkdownBytes, which the test asserts.
  std::string body;
  // An element that the HTML keeps, or "" when the body must show as its escaped plain text.
  std::string kept_element;
};

void PrintTo(const BoundCase& c, std::ostream* os) {
  *os << c.name;
}

// A fixture of its own, since a parameterised suite takes one parameter type.
class RenderingBounds : public testing::TestWithParam<BoundCase> {};

// Each body's HTML stays within eight times its length and 32 KiB; a body whose markup
// would cost too much to lay out shows its plain text, escaped, line by line.
TEST_P(RenderingBounds, KeepTheHtmlSmallAndCheapToLayOut) {
  const BoundCase& c = GetParam();
  // A longer body would skip the parser and show as plain text, so a case expecting the fallback
  // could pass without reaching the limit it is about.
  ASSERT_LE(c.body.size(), kMaxMarkdownBytes);
  const RenderedMarkdown rendered = render_markdown_html(c.body);
  // Short bodies are measured as if they had kMinRenderedHtmlBound bytes, since even a little
  // markup can outgrow eight times a tiny body. The fixed maximum applies on top.
  EXPECT_LE(rendered.html.size(),
            std::min(kMaxRenderedHtmlBytes,
                     kRenderedHtmlGrowth * std::max(c.body.size(), kMinRenderedHtmlBound)));
  if (c.kept_element.empty()) {
    // Comparing with the rendering's own plain text shows that no markup is left and that the
    // display and the copied text agree.
    EXPECT_EQ(rendered.html, text_as_html(rendered.plain_text, HtmlEscape::text,
                                          kMaxRenderedHtmlBytes));
  } else {
    // The name is set between angle brackets as it stands, so "hr /" looks for "<hr />", and an
    // element written with attributes would not be found.
    EXPECT_NE(rendered.html.find("<" + c.kept_element + ">"), std::string::npos)
        << rendered.html.substr(0, 200);
  }
}

std::string bound_case_name(const testing::TestParamInfo<BoundCase>& info) {
  return info.param.name;
}

// A table of `columns` columns: its head and `rows` rows of body, every cell written.
std::string full_table(std::size_t columns, std::size_t rows) {
  // With 2 columns and 1 row this gives "|a|a|", "|-|-|" and "|b|b|", each on its own line. The
  // head counts towards the cells, so the table holds columns * (rows + 1) of them.
  return repeated("|a", columns) + "|\n" + repeated("|-", columns) + "|\n" +
         repeated(repeated("|b", columns) + "|\n", rows);
}

// Limits are tested in pairs, one row at the limit that keeps its element and one just past it
// that loses it. For cells, 8 columns with kMaxTableCells / 8 - 1 body rows plus the head reach
// the limit, and one more row exceeds it by 8. RowsPaddedToAWideHeader is the costly case for its
// size: a body row of 2 bytes, "b\n", is filled up to 100 cells. The runs at the end repeat one
// marker to check that long lines of openers stay within bounds and remain ordinary paragraphs,
// rules or lists.
INSTANTIATE_TEST_SUITE_P(
    HostileBodies, RenderingBounds,
    testing::Values(
        BoundCase{"WidestTable", repeated("|a", 1023) + "\n" + repeated("|-", 1023), ""},
        BoundCase{"RowsPaddedToAWideHeader",
                  filled(repeated("|a", 100) + "|\n" + repeated("|-", 100) + "|\n", "b\n"), ""},
        BoundCase{"TallTable", filled("|a|b|\n|-|-|\n", "|c|d|\n"), ""},
        BoundCase{"TableAtTheColumnLimit", full_table(kMaxTableColumns, 3), "table"},
        BoundCase{"TableOverTheColumnLimit", full_table(kMaxTableColumns + 1, 3), ""},
        BoundCase{"TableAtTheCellLimit", full_table(8, kMaxTableCells / 8 - 1), "table"},
        BoundCase{"TableOverTheCellLimit", full_table(8, kMaxTableCells / 8), ""},
        BoundCase{"DeeplyNestedLists", filled("", "- ", "x"), ""},
        BoundCase{"DeeplyNestedQuotes", filled("", "> ", "x"), ""},
        BoundCase{"QuotesAndListsNested", filled("", "> - ", "x"), ""},
        BoundCase{"NestingAtTheLimit", repeated("> ", kMaxBlockNesting) + "x", "blockquote"},
        BoundCase{"NestingOverTheLimit", repeated("> ", kMaxBlockNesting + 1) + "x", ""},
        BoundCase{"IndentedListsAtTheLimit",
                  [] {
                    std::string body;
                    for (int depth = 0; depth < kMaxBlockNesting; ++depth) {
                      // Two more spaces per level put each item inside the one before it: "- x",
                      // then "  - x", then "    - x". The depth comes from indentation here, not
                      // from repeated markers on one line.
                      body += std::string(2 * depth, ' ') + "- x\n";
                    }
                    return body;
                  }(),
                  "ul"},
        BoundCase{"Asterisks", filled("", "*"), "hr /"},
        BoundCase{"Underscores", filled("a ", "_"), "p"},
        // An empty code block, which shows as the backticks themselves.
        BoundCase{"Backticks", filled("", "`"), ""},
        BoundCase{"EmphasisMarkers", filled("", "*_`"), "p"},
        BoundCase{"OpenedEmphasis", filled("", "*a "), "p"},
        BoundCase{"LinkRun", filled("", "[a](https://example.org/) "), "p"},
        BoundCase{"AutolinkRun", filled("", "<https://example.org/> "), "p"},
        BoundCase{"BracketRun", filled("", "[a]("), "p"},
        BoundCase{"RuleRun", filled("", "***\n"), "hr /"},
        BoundCase{"TaskRun", filled("", "- [x] a\n"), "ul"},
        BoundCase{"EntityRun", filled("", "&lt;"), "p"}),
    bound_case_name);

TEST(TextAsHtml, WritesLinesAndCutsAtAWholeCharacter) {
  // "\r\n", a lone "\r" and a lone "\n" each become one <br />, and the double quote stays as it
  // is in text mode.
  EXPECT_EQ(text_as_html("a\r\nb\rc\n<\"", HtmlEscape::text, 100),
            "a<br />\nb<br />\nc<br />\n&lt;\"");
  EXPECT_EQ(text_as_html("<\"", HtmlEscape::quotes_too, 100), "&lt;&quot;");
  EXPECT_EQ(text_as_html("", HtmlEscape::text, 100), "");
  // Exactly at the bound the text stays whole; one byte over, it ends with the mark after the
  // last whole character that leaves room for it.
  EXPECT_EQ(text_as_html("абв", HtmlEscape::text, 6), "абв");
  // Four letters take 8 bytes. With 3 of the 6 kept for the mark, one 2-byte letter fits and half
  // of the next is not written.
  EXPECT_EQ(text_as_html("абвг", HtmlEscape::text, 6), "а…");
  // The sizes are those after escaping: "ab&lt;" is 6 bytes, and "ab" with the mark is exactly 5.
  EXPECT_EQ(text_as_html("ab<", HtmlEscape::text, 5), "ab…");
  // A break counts as one unit of 7 bytes. The whole would take 9, and the 5 left beside the mark
  // hold "a" but not the break.
  EXPECT_EQ(text_as_html("a\nb", HtmlEscape::text, 8), "a…");
}

// Bodies rendered on several threads at once keep every extension: the parser's table of
// special characters is shared between parsers.
TEST(MarkdownRendering, RendersTheSameOnConcurrentThreads) {
  const std::string body = "~~gone~~ | a |\n|---|\n| b |";
  const std::string expected = render_markdown_html(body).html;
  // Checks the reference first: had it lost the strikethrough itself, the threads could agree with
  // a wrong result.
  ASSERT_NE(expected.find("<del>gone</del>"), std::string::npos) << expected;
  // One counter per thread, so they need no lock. The vector keeps its size while the threads hold
  // references into it.
  std::vector<int> mismatches(4, 0);
  std::vector<std::thread> threads;
  for (int& count : mismatches) {
    threads.emplace_back([&body, &expected, &count] {
      for (int i = 0; i < 2000; ++i) count += render_markdown_html(body).html != expected;
    });
  }
  // The counters may be read only once all threads are joined, which also makes their writes
  // visible here.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

// Escaping doesn't recognise entities already present: "&amp;" becomes "&amp;amp;", so it shows as
// typed. Single quotes are left alone in both modes, which means quotes_too suits only attribute
// values in double quotes.
TEST(HtmlEscape, ReplacesOnlyItsCharacters) {
  EXPECT_EQ(html_escaped("a<b>&\"c' ж&amp;", HtmlEscape::text), "a&lt;b&gt;&amp;\"c' ж&amp;amp;");
  EXPECT_EQ(html_escaped("a<b>&\"c'", HtmlEscape::quotes_too), "a&lt;b&gt;&amp;&quot;c'");
  EXPECT_EQ(html_escaped("", HtmlEscape::quotes_too), "");
}

// Binary mode keeps line endings as stored, which an exact comparison needs. A file that can't be
// opened reads as an empty string, not as an error.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Each golden/NAME.md renders to golden/NAME.html.
TEST(MarkdownRendering, MatchesTheGoldenFiles) {
  std::size_t compared = 0;
  // Fixtures are picked up from the directory, so a new pair of files needs no change here. A
  // missing directory makes the iterator throw, which fails the test.
  for (const auto& entry : std::filesystem::directory_iterator(ZB_TEXT_GOLDEN_DIR)) {
    if (entry.path().extension() != ".md") continue;
    std::filesystem::path expected = entry.path();
    expected.replace_extension(".html");
    SCOPED_TRACE(entry.path().filename().string());
    // Without this, a missing .html file would read as empty and show up as a confusing difference
    // in the comparison.
    ASSERT_TRUE(std::filesystem::exists(expected));
    // Only the HTML is compared, byte for byte, including the line feed at the end of the file.
    EXPECT_EQ(render_markdown_html(read_file(entry.path())).html, read_file(expected));
    ++compared;
  }
  // Keeps the test from passing when the directory holds no .md file and the loop compared
  // nothing.
  EXPECT_GT(compared, 0u) << "no golden files in " << ZB_TEXT_GOLDEN_DIR;
}

}  // namespace
}  // namespace zb::text
