// Text of a community's information, as UTF-8, read as RTF.

#include "FuzzSupport.h"
#include "mainwindow/RtfReader.h"

using namespace FuzzSupport;

namespace {

// Every element opened is closed: the text between them is escaped, so no
// '<' of the input counts.
bool balanced(const QString& html, const char* element)
{
    const QString name = QString::fromLatin1(element);
    return html.count(u'<' + name) == html.count(QStringLiteral("</") + name + u'>');
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto html = RtfReader::toHtml(QString::fromUtf8(bytesOf(data, size)));
    if (!html)
        return 0;
    require(html->startsWith(QStringLiteral("<html><body>")) &&
                html->endsWith(QStringLiteral("</body></html>")),
            "RTF reader", "gave HTML that is not one document");
    require(balanced(*html, "p") && balanced(*html, "span"), "RTF reader", "left an element open");
    return 0;
}
