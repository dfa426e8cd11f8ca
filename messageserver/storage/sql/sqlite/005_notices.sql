-- E-mail notices. A mailbox may have an address, and publishing a message to a
-- mailbox that has one queues a notice in the outbox, in the transaction
-- that stores the message. The sender of a running server takes the pending
-- notices in order of their next attempt and marks each sent or failed, or
-- counts the attempt and sets the next. The address is the one the notice
-- was queued for or last tried with.
ALTER TABLE mailboxes ADD COLUMN email TEXT;
CREATE TABLE notices (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    message INTEGER NOT NULL REFERENCES messages(cod_mensaje),
    mailbox TEXT NOT NULL REFERENCES mailboxes(code),
    address TEXT NOT NULL,
    state TEXT NOT NULL CHECK (state IN ('pending', 'sent', 'failed')),
    attempts INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL, -- milliseconds since the epoch, UTC
    next_attempt_at INTEGER NOT NULL, -- milliseconds since the epoch, UTC
    sent_at INTEGER, -- milliseconds since the epoch, UTC
    answer TEXT NOT NULL DEFAULT '' -- the relay's last answer, or why it could not be reached
);
CREATE UNIQUE INDEX notices_by_message ON notices(message);
CREATE INDEX notices_due ON notices(next_attempt_at, id) WHERE state = 'pending';
