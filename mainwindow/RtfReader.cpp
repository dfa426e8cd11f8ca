#include "mainwindow/RtfReader.h"

std::optional<QString> RtfReader::toHtml(const QString&)
{
    return std::nullopt;
}
