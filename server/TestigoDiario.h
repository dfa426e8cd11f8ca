#pragma once

#include "wire/Protocol.h"

#include <QJsonObject>
#include <QString>
#include <optional>

// The member's client as a witness of the server's journal: it keeps, beside
// its settings file as the receipts, the last signed head of the journal
// that it has checked for each server, and at each sign-in checks that the
// server's current head extends it, and that it extends the newest receipt
// not checked yet (docs/server.md, "The witness"). What it finds wrong is an
// event, kept with its evidence and told to the member once: a head that
// does not extend the one kept, or is signed with another key; a receipt
// that the server's log no longer holds; a server that once showed its head
// and now does not.
//
// The file is one JSON object (docs/server.md, "The witness's file"), written
// whole or not at all, readable by its owner only. A file that cannot be
// read is left as it is and nothing is checked: evidence is never lost.
namespace TestigoDiario {

// The receipt whose head the witness checks at this sign-in.
struct Recibo {
    qint64 seq = 0;
    remote::tlog::TreeHead head;
    QJsonObject linea; // its line of the receipts file, kept as evidence
};

// What the witness asks the server at a sign-in.
struct Peticion {
    remote::protocol::HeadRequest cabeza;
    std::optional<Recibo> recibo;
};

// The head kept for the server and the newest of the server's receipts in
// `recibos` that no check has covered yet.
Peticion QuePedir(const QString& fichero, const QString& recibos, const QString& servidor);

enum class Resultado {
    SinCabeza, // the server has never shown a head, or the file cannot be used
    Primera,   // the first head seen from this server, kept
    Coincide,  // the server's head extends the one kept, which it replaces
    Discrepa,  // it does not, or a receipt does not hold: kept as evidence
    Falta,     // a server that had shown a head shows none now
};

struct Comprobacion {
    Resultado resultado = Resultado::SinCabeza;
    bool avisar = false; // a new event: the member is to be told
    QString aviso;       // what they are told
};

// The size of the head kept for the server, 0 for none.
qint64 TamanoConocido(const QString& fichero, const QString& servidor);

// Checks the server's answer against the head kept, and the receipt asked
// about against the answer. Never throws.
Comprobacion Comprobar(const QString& fichero, const QString& servidor,
                       const remote::protocol::HeadAnswer& respuesta,
                       const std::optional<Recibo>& recibo = std::nullopt);

// The server did not show its head: it answered an error, or nothing that
// can be read, or closed the connection. `porque` says which, in Spanish, for
// the member. Whether it had shown one before is the kept head's, or the
// receipt's, to say. Never throws.
Comprobacion SinRespuesta(const QString& fichero, const QString& servidor, const QString& porque,
                          const std::optional<Recibo>& recibo = std::nullopt);

// What the member is told when the journal's history has changed.
QString Aviso(const QString& fichero);

} // namespace TestigoDiario
