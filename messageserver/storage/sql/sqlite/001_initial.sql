-- Communities, the administrator record, mailboxes, messages with their
-- documents, the access journal and the sessions of signed-in clients.
CREATE TABLE communities (
    number INTEGER PRIMARY KEY CHECK (number BETWEEN 0 AND 999),
    name TEXT NOT NULL,
    information TEXT NOT NULL DEFAULT '',
    logo_mini BLOB,
    logo_large BLOB
);
CREATE TABLE administrator (
    cod_admin INTEGER PRIMARY KEY,
    name TEXT NOT NULL,
    information TEXT NOT NULL DEFAULT '',
    logo_mini BLOB,
    logo_large BLOB
);
CREATE TABLE mailboxes (
    code TEXT PRIMARY KEY,
    community INTEGER NOT NULL REFERENCES communities(number),
    owner TEXT NOT NULL,
    language TEXT NOT NULL,
    password_hash TEXT NOT NULL
);
CREATE TABLE messages (
    cod_mensaje INTEGER PRIMARY KEY AUTOINCREMENT,
    mailbox TEXT NOT NULL REFERENCES mailboxes(code),
    subject TEXT NOT NULL,
    body TEXT NOT NULL DEFAULT '',
    generated INTEGER NOT NULL, -- milliseconds since the epoch, UTC
    tipo_doc TEXT NOT NULL,
    finca TEXT NOT NULL DEFAULT '',
    employee TEXT NOT NULL,
    documento TEXT NOT NULL DEFAULT ''
);
CREATE INDEX messages_by_mailbox ON messages(mailbox, generated);
CREATE TABLE documents (
    cod_mensaje INTEGER PRIMARY KEY REFERENCES messages(cod_mensaje),
    pdf BLOB NOT NULL
);
CREATE TABLE journal (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    at INTEGER NOT NULL, -- milliseconds since the epoch, UTC
    motivo INTEGER NOT NULL,
    mensaje INTEGER NOT NULL,
    mailbox TEXT NOT NULL,
    peer TEXT NOT NULL DEFAULT ''
);
CREATE INDEX journal_by_message ON journal(mensaje);
CREATE TABLE sessions (
    token_hash BLOB PRIMARY KEY,
    mailbox TEXT NOT NULL REFERENCES mailboxes(code),
    community INTEGER NOT NULL,
    selections TEXT NOT NULL DEFAULT '{}',
    expires_at INTEGER NOT NULL
);
