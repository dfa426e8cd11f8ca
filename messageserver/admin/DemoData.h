#pragma once

#include "messageserver/storage/Database.h"

#include <QList>
#include <QString>

namespace msgserver {

struct DemoMailbox {
    QString code;
    QString password;
    QString owner;
};

// Fills a fresh database with a realistic sample: the administrator, two
// communities, a few mailboxes and a few dozen messages of every type, some
// with PDF documents and some already read. Returns the mailboxes.
QList<DemoMailbox> fillDemo(Database& db);

// A small one-page PDF with a title and some lines of text.
QByteArray makePdf(const QString& title, const QStringList& lines);

} // namespace msgserver
