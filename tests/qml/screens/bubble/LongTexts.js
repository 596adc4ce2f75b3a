.pragma library
.import "../../bubble/Rows.js" as Rows

// Texts far longer than a line: paragraphs that wrap, a list and a code block, with the HTML
// and the plain text that the renderer makes of them.

function escaped(text) {
    return text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;")
}

// A text row of `paragraphs`, each one a paragraph of the rendering and a line of the plain
// text.
function paragraphs(at, own, texts, fields) {
    return Rows.text(at, own, texts.join("\n"), Object.assign({
        markdown_html: texts.map(text => "<p>" + escaped(text) + "</p>\n").join("")
    }, fields || {}))
}

function rows(now, english) {
    const tr = (russian, englishText) => english ? englishText : russian
    const minute = Rows.minute
    const today = new Date(new Date(now).setHours(9, 30, 0, 0)).getTime()
    const items = [tr("палатка и два спальника", "the tent and two sleeping bags"),
                   tr("газовая горелка, баллон и спички", "the gas stove, a canister and matches"),
                   tr("аптечка, фонарики и запасные батарейки",
                      "the first-aid kit, torches and spare batteries")]
    const code = ["rsync -av --delete ~/photos/2026-06/ backup:/srv/photos/2026-06/",
                  "sha256sum -c photos.sha256 | grep -v ': OK$'"]
    return [
        paragraphs(today, false, [
            tr("Добрый вечер! Я наконец дочитал отчёт целиком и хочу ответить подробно, "
               + "потому что там много важного, что легко пропустить при беглом чтении.",
               "Good evening! I finally read the whole report and want to answer in detail, "
               + "because there is a lot in it that is easy to miss on a quick read."),
            tr("Во-первых, сроки: если поставщик задержит оборудование ещё на неделю, монтаж "
               + "сдвинется на конец месяца, и нам придётся заново согласовывать доступ на "
               + "площадку с управляющей компанией.",
               "First, the dates: if the supplier holds the equipment back one more week, the "
               + "fitting moves to the end of the month, and we shall have to agree access to "
               + "the site with the managing company all over again."),
            tr("Во-вторых, бюджет. Резерв почти исчерпан, так что любые новые пожелания "
               + "заказчика лучше сразу оформлять отдельным соглашением.",
               "Second, the budget. The reserve is nearly spent, so any new wishes of the client "
               + "are best put into a separate agreement straight away."),
        ]),
        Rows.text(today + minute, true, items.join("\n"), {
            markdown_html: "<p>" + tr("Что берём в поход:", "What we take on the trip:")
                           + "</p>\n<ul>\n" + items.map(item => "<li>" + item + "</li>\n").join("")
                           + "</ul>\n",
            plain_text: tr("Что берём в поход:", "What we take on the trip:") + "\n"
                        + items.join("\n")
        }),
        Rows.text(today + 2 * minute, false, code.join("\n"), {
            markdown_html: "<p>" + tr("Копию снимков делаю так:", "I copy the photos like this:")
                           + "</p>\n<pre><code>" + code.map(line => escaped(line) + "\n").join("")
                           + "</code></pre>\n",
            plain_text: tr("Копию снимков делаю так:", "I copy the photos like this:") + "\n"
                        + code.join("\n")
        }),
        paragraphs(today + 3 * minute, true, [
            tr("Спасибо, это очень подробно. Со сроками согласен: позвоню поставщику утром и "
               + "попрошу письменно подтвердить дату отгрузки, чтобы было на что ссылаться.",
               "Thank you, that is very thorough. I agree about the dates: I shall call the "
               + "supplier in the morning and ask for the shipping date in writing, so that we "
               + "have something to point to."),
            tr("По бюджету — да, всё новое только через допсоглашение.",
               "On the budget, yes: everything new only through an addendum."),
            tr("До завтра!", "Until tomorrow!"),
        ]),
    ]
}
