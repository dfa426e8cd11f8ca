-- The access journal as a hash chain. Each entry gets its place in the
-- chain (seq, from 1), the hash of the entry before it and its own hash.
-- The chain's head is one row, which every write of an entry locks, reads
-- and moves in its own transaction, so that several servers on this
-- database append to one chain in turn. Entries stored before this
-- migration are chained in their stored order when it runs, and
-- migrated_through records how far that went and migrated_at when.
ALTER TABLE journal ADD COLUMN seq BIGINT;
ALTER TABLE journal ADD COLUMN previous_hash BYTEA;
ALTER TABLE journal ADD COLUMN hash BYTEA;
CREATE UNIQUE INDEX journal_by_seq ON journal(seq);
CREATE TABLE journal_chain (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    seq BIGINT NOT NULL,
    hash BYTEA NOT NULL,
    migrated_through BIGINT NOT NULL,
    migrated_at BIGINT NOT NULL, -- milliseconds since the epoch, UTC
    public_key BYTEA -- the key that signs the checkpoints, once there is one
);
-- The chain's head at a moment, signed with the server's key.
CREATE TABLE journal_checkpoints (
    seq BIGINT PRIMARY KEY,
    hash BYTEA NOT NULL,
    at BIGINT NOT NULL, -- milliseconds since the epoch, UTC
    signature BYTEA NOT NULL
);
