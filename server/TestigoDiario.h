#pragma once

#include "remote/Protocol.h"

#include <QString>

// The member's client as a witness of the server's journal: it keeps, beside
// its settings file as the receipts, the last signed head of the journal
// that it has checked for each server, and at each sign-in checks that the
// server's current head extends it (docs/protocol.md, "The journal's head").
// When it does not, or it is signed with another key, the client keeps both
// heads with their signatures as evidence, and the member is told once.
//
// The file is one JSON object (docs/server.md, "The witness's file"), written
// whole or not at all, readable by its owner only. A file that cannot be
// read is left as it is and nothing is checked: evidence is never lost.
namespace TestigoDiario {

// What the member is told when the check fails.
QString Aviso(const QString& fichero);

enum class Resultado {
    SinCabeza, // the server has signed no head yet, or the file cannot be used
    Primera,   // the first head seen from this server, kept
    Coincide,  // the server's head extends the one kept, which it replaces
    Discrepa,  // it does not: both kept as evidence
};

struct Comprobacion {
    Resultado resultado = Resultado::SinCabeza;
    bool avisar = false; // the first failure for this server
};

// The size of the head kept for the server, 0 for none.
qint64 TamanoConocido(const QString& fichero, const QString& servidor);

// Checks the server's answer against the head kept. Never throws.
Comprobacion Comprobar(const QString& fichero, const QString& servidor,
                       const remote::protocol::HeadAnswer& respuesta);

} // namespace TestigoDiario
