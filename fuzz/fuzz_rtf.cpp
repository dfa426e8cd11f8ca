// Text of a community's information, as UTF-8, read as RTF.

#include "FuzzSupport.h"
#include "mainwindow/RtfReader.h"

using namespace FuzzSupport;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto html = RtfReader::toHtml(QString::fromUtf8(bytesOf(data, size)));
    if (html)
        require(html->startsWith(QStringLiteral("<html>")) && html->endsWith(QStringLiteral("</html>")),
                "RTF reader", "gave HTML that is not one document");
    return 0;
}
