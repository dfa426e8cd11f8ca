#pragma once

#include <QFile>
#include <QString>

#include <memory>

namespace msgserver {

// Checks shared by the administrator's commands. Each throws remote::Error
// with a message for the administrator.
namespace Validation {

constexpr int MaxCodeLength = 10;
constexpr int MaxLanguageLength = 5;
constexpr int MaxOwnerLength = 100;
constexpr int MaxSubjectLength = 100;
constexpr int MaxPropertyLength = 40;
constexpr int MaxEmployeeLength = 40;
constexpr int MaxDocumentNameLength = 90;
constexpr int MinPasswordLength = 6;
constexpr qint64 MaxPdfBytes = qint64(1) << 30;

// A mailbox code carries its community in characters 2 to 4.
void checkMailboxCode(const QString& code, int community);
void checkText(const QString& what, const QString& value, int maxLength, bool required);
void checkPassword(const QString& password);
void checkMessageType(const QString& type);
// An address for a mailbox's e-mail notices.
void checkEmail(const QString& address);
// The PDF file opened for reading, checked for size, kind and name.
std::unique_ptr<QFile> openPdf(const QString& path);

} // namespace Validation

} // namespace msgserver
