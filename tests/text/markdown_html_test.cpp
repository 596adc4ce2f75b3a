#include "backend/text/markdown_html.hpp"

#include <gtest/gtest.h>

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

struct RenderCase {
  std::string name;
  std::string body;
  std::string html;
  std::string plain_text;
};

void PrintTo(const RenderCase& c, std::ostream* os) {
  *os << c.name;
}

class MarkdownRendering : public testing::TestWithParam<RenderCase> {};

TEST_P(MarkdownRendering, GivesSafeHtmlAndThePlainText) {
  const RenderCase& c = GetParam();
  const RenderedMarkdown rendered = render_markdown_html(c.body);
  EXPECT_EQ(rendered.html, c.html);
  EXPECT_EQ(rendered.plain_text, c.plain_text);
}

std::string case_name(const testing::TestParamInfo<RenderCase>& info) {
  return info.param.name;
}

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
                   "<blockquote>\n<p>x\ny a@b.c</p>\n</blockquote>\n", "x\ny a@b.c"},
        RenderCase{"EmailAutolinkOnAnIndentedLineIsText", "- x\n\t<a@b.c>",
                   "<ul>\n<li>x\na@b.c</li>\n</ul>\n", "x\na@b.c"},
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
        RenderCase{"HardAndSoftBreaks", "a  \nb\nc", "<p>a<br />\nb\nc</p>\n", "a\nb\nc"},
        RenderCase{"CodeBlockAndInlineCode", "```\n<x>\n```\n`y` z",
                   "<pre><code>&lt;x&gt;\n</code></pre>\n<p><code>y</code> z</p>\n", "<x>\ny z"},
        RenderCase{"TableCellsRunTogether", "| a | b |\n|---|:-:|\n| c | d |",
                   "<table>\n<thead>\n<tr>\n<th>a</th>\n<th align=\"center\">b</th>\n</tr>\n"
                   "</thead>\n<tbody>\n<tr>\n<td>c</td>\n<td align=\"center\">d</td>\n</tr>\n"
                   "</tbody>\n</table>\n",
                   "abcd"},
        RenderCase{"OnlyTrailingLineFeedsAreRemoved", "\\\n\n\ttext  ",
                   "<p>\\</p>\n<pre><code>text  \n</code></pre>\n", "\\\ntext  "},
        RenderCase{"MalformedUtf8IsReplaced",
                   "a\xff"
                   "b\xe2\x82",
                   "<p>a\uFFFDb\uFFFD</p>\n", "a\uFFFDb\uFFFD"},
        RenderCase{"NoSmartPunctuation", "\"a\" -- 'b'...", "<p>&quot;a&quot; -- 'b'...</p>\n",
                   "\"a\" -- 'b'..."}),
    case_name);

TEST(MarkdownRendering, ParsesBodiesUpToTheLimitOnly) {
  std::string body = "**a** <b>";
  body.resize(kMaxMarkdownBytes, 'x');
  const RenderedMarkdown at_limit = render_markdown_html(body);
  EXPECT_TRUE(at_limit.html.starts_with("<p><strong>a</strong> &lt;b&gt;xx")) << at_limit.html;
  EXPECT_TRUE(at_limit.plain_text.starts_with("a xx"));

  body += 'x';
  const RenderedMarkdown over = render_markdown_html(body);
  EXPECT_EQ(over.html, "**a** &lt;b&gt;" + body.substr(9));
  EXPECT_EQ(over.plain_text, body);
}

TEST(MarkdownRendering, KeepsTheLineBreaksOfALongBody) {
  const std::string body = "<i>\"x\" & 'y'</i>\r\n" + std::string(kMaxMarkdownBytes, '\n');
  const RenderedMarkdown over = render_markdown_html(body);
  EXPECT_EQ(over.html,
            "&lt;i&gt;\"x\" &amp; 'y'&lt;/i&gt;\r\n" + std::string(kMaxMarkdownBytes, '\n'));
  EXPECT_EQ(over.plain_text, body);
}

// Bodies rendered on several threads at once keep every extension: the parser's table of
// special characters is shared between parsers.
TEST(MarkdownRendering, RendersTheSameOnConcurrentThreads) {
  const std::string body = "~~gone~~ | a |\n|---|\n| b |";
  const std::string expected = render_markdown_html(body).html;
  ASSERT_NE(expected.find("<del>gone</del>"), std::string::npos) << expected;
  std::vector<int> mismatches(4, 0);
  std::vector<std::thread> threads;
  for (int& count : mismatches) {
    threads.emplace_back([&body, &expected, &count] {
      for (int i = 0; i < 2000; ++i) count += render_markdown_html(body).html != expected;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

TEST(HtmlEscape, ReplacesOnlyItsCharacters) {
  EXPECT_EQ(html_escaped("a<b>&\"c' ж&amp;", HtmlEscape::text), "a&lt;b&gt;&amp;\"c' ж&amp;amp;");
  EXPECT_EQ(html_escaped("a<b>&\"c'", HtmlEscape::quotes_too), "a&lt;b&gt;&amp;&quot;c'");
  EXPECT_EQ(html_escaped("", HtmlEscape::quotes_too), "");
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Each golden/NAME.md renders to golden/NAME.html.
TEST(MarkdownRendering, MatchesTheGoldenFiles) {
  std::size_t compared = 0;
  for (const auto& entry : std::filesystem::directory_iterator(ZB_TEXT_GOLDEN_DIR)) {
    if (entry.path().extension() != ".md") continue;
    std::filesystem::path expected = entry.path();
    expected.replace_extension(".html");
    SCOPED_TRACE(entry.path().filename().string());
    ASSERT_TRUE(std::filesystem::exists(expected));
    EXPECT_EQ(render_markdown_html(read_file(entry.path())).html, read_file(expected));
    ++compared;
  }
  EXPECT_GT(compared, 0u) << "no golden files in " << ZB_TEXT_GOLDEN_DIR;
}

}  // namespace
}  // namespace zb::text
