.pragma library

// What the message body's rich rendering holds beyond its plain text.

const entities = { "&amp;": "&", "&lt;": "<", "&gt;": ">", "&quot;": "\"" }

// Whether the HTML `html` is `text` alone as one paragraph, its line breaks as <br />: the
// rendering of a body without Markdown formatting. Such a rendering draws exactly as the plain
// text does, unless the text holds white space that the rich text would fold: a run of blanks
// or line breaks, one at either end, or any white space but the blank and the line break.
function isPlainParagraph(html, text) {
    if (!html.startsWith("<p>"))
        return false
    const end = html.endsWith("</p>\n") ? html.length - 5
              : html.endsWith("</p>") ? html.length - 4
              : -1
    if (end < 3 || /[^\S \n]|[ \n][ \n]|^[ \n]|[ \n]$/.test(text))
        return false
    const inner = html.slice(3, end).split("<br />\n").join("\n")
    if (inner.indexOf("<") >= 0)
        return false
    return inner.replace(/&(amp|lt|gt|quot);/g, entity => entities[entity]) === text
}
