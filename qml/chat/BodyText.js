.pragma library

// What the message body's rich rendering holds beyond its plain text.

const entities = { "&amp;": "&", "&lt;": "<", "&gt;": ">", "&quot;": "\"" }

// How far apart the rich text sets two paragraphs: Qt's margin of a paragraph, which the
// layout shares between neighbours and leaves out above the first and below the last.
const paragraphGap = 12

// The texts of the paragraphs of the HTML `html` when it is `text` alone, set as one or more
// paragraphs whose line breaks are <br />: the rendering of a body without Markdown formatting,
// whose plain text ends each paragraph with one line break. Such a rendering draws exactly as
// its paragraphs' plain texts do, laid out one under the other `paragraphGap` apart, unless
// the text holds white space that the rich text would fold: a run of blanks or line breaks,
// one at either end, or any white space but the blank and the line break. Null for every
// other rendering.
function plainParagraphs(html, text) {
    if (/[^\S \n]|[ \n][ \n]|^[ \n]|[ \n]$/.test(text))
        return null
    const paragraphs = []
    let at = 0
    while (at < html.length) {
        if (!html.startsWith("<p>", at))
            return null
        const end = html.indexOf("</p>", at)
        if (end < 0)
            return null
        const lines = html.slice(at + 3, end).split("<br />\n")
        // Markup, or a line break the rich text would fold into a blank.
        if (/[<\n]/.test(lines.join("")))
            return null
        paragraphs.push(lines.join("\n").replace(/&(amp|lt|gt|quot);/g,
                                                 entity => entities[entity]))
        at = end + (html.startsWith("</p>\n", end) ? 5 : 4)
    }
    return paragraphs.length > 0 && paragraphs.join("\n") === text ? paragraphs : null
}
