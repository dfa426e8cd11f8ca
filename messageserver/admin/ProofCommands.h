#pragma once

#include "messageserver/proof/JournalNotary.h"
#include "messageserver/proof/ServerKey.h"

#include <QCommandLineOption>
#include <QList>
#include <QString>
#include <memory>

class QCommandLineParser;
class QTextStream;

namespace msgserver {

class Database;

// The administrator's commands for the journal's proof: the server's key,
// verification of the chain and of members' receipts, and the evidence
// report. Failures throw remote::Error; wrong usage returns exit code 2.
namespace ProofCommands {

// The key file beside a database: FILE.journal-key.
QString defaultKeyPath(const QString& databasePath);
QCommandLineOption keyOption();
// The key file: --key, else beside a SQLite file; a PostgreSQL database
// has no "beside", and keyPath throws when --key is missing there.
bool hasKeyPlace(const QCommandLineParser& parser);
QString keyPath(const QCommandLineParser& parser);
void requireDatabase(const QString& location);

// The database's key from its key file. A database without a key gets the
// file's key, or, when `mayCreate` and there is no file, a new one; a file
// that holds another key than the one the database records is refused.
ServerKey openKey(Database& db, const QString& path, bool mayCreate, QTextStream& log);

// init and demo: the key made or checked, what is unsigned signed.
void prepareKey(Database& db, const QString& path, QTextStream& out);
// The same where the key has a place; a PostgreSQL database without --key
// is made ready all the same (its service's set-up gives no options), with a
// note that serve will need the key's place.
void prepareKeyIfPlaced(Database& db, const QString& path, QTextStream& out, QTextStream& err);

// serve: its options, and the notary for the writer (none when the log is
// off for a benchmark), opened: refused when the journal does not extend
// the head kept beside the key.
QList<QCommandLineOption> serveOptions();
std::shared_ptr<JournalNotary> notaryForServe(const QCommandLineParser& parser, const QString& databasePath);

QList<QCommandLineOption> keyShowOptions();
int runKeyShow(const QCommandLineParser& parser, QTextStream& out);

// journal --verify [--receipts FILE] [--public-key KEY]
QList<QCommandLineOption> journalOptions();
bool wantsVerify(const QCommandLineParser& parser);
int runVerify(const QCommandLineParser& parser, QTextStream& out, QTextStream& err);

QList<QCommandLineOption> evidenceOptions();
int runEvidence(const QCommandLineParser& parser, QTextStream& out, QTextStream& err);

} // namespace ProofCommands

} // namespace msgserver
