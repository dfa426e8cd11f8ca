#pragma once

#include "messageserver/proof/EvidenceReport.h"

#include <QString>

namespace msgserver {

class PageLayout;

// What an evidence report's pages say, in Spanish, derived from the
// report's data alone: what it proves and what it does not, the community
// and mailbox, each message as its publication entry recorded it, the
// accesses, and the verification data.
namespace EvidencePages {

QString title(const Evidence& evidence);

// A moment as the pages show it, in the report's time zone with its offset
// from UTC: "01/03/2026 10:00:00,000 (UTC+01:00)". Throws remote::Error
// when this machine's time zone database lacks the report's zone.
QString when(const QDateTime& moment, const QString& timeZone);

void layOut(const Evidence& evidence, PageLayout& layout);

} // namespace EvidencePages

} // namespace msgserver
