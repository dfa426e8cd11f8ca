-- The access journal as a hash chain. Each entry gets its place in the
-- chain (seq, from 1), the hash of the entry before it and its own hash.
-- The chain's head is one row, which every write of an entry reads and moves
-- in its own transaction. Entries stored before this migration are chained
-- in their stored order when it runs, and migrated_through records how far that
-- went and migrated_at when.
ALTER TABLE journal ADD COLUMN seq INTEGER;
ALTER TABLE journal ADD COLUMN previous_hash BLOB;
ALTER TABLE journal ADD COLUMN hash BLOB;
CREATE UNIQUE INDEX journal_by_seq ON journal(seq);
CREATE TABLE journal_chain (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    seq INTEGER NOT NULL,
    hash BLOB NOT NULL,
    migrated_through INTEGER NOT NULL,
    migrated_at INTEGER NOT NULL, -- milliseconds since the epoch, UTC
    public_key BLOB -- the key that signs the checkpoints, once there is one
);
-- The chain's head at a moment, signed with the server's key.
CREATE TABLE journal_checkpoints (
    seq INTEGER PRIMARY KEY,
    hash BLOB NOT NULL,
    at INTEGER NOT NULL, -- milliseconds since the epoch, UTC
    signature BLOB NOT NULL
);
