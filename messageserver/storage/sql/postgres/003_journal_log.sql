-- The access journal as an append-only Merkle-tree log. Each entry keeps
-- its place (seq) and gets its leaf hash and the hashes of the subtrees that
-- it completes (nodes: 32 bytes for each level from 1 up), so that any proof
-- reads one row per hash. detail is part of the leaf: a publication's data,
-- a notice's relay answer. journal_log holds the log's size and frontier
-- (the hashes of the complete subtrees that make it up), which every write
-- of an entry reads and moves in its own transaction, and the public key,
-- recorded once. The hash chain of the entries stored before this
-- migration stays as it was (previous_hash, hash, journal_chain,
-- journal_checkpoints) and is checked as before: new entries are in the log
-- only. The log is built over every entry, old ones included, when this
-- migration runs, and each message published before it gets its
-- publication entry then.
ALTER TABLE journal ADD COLUMN detail TEXT NOT NULL DEFAULT '';
ALTER TABLE journal ADD COLUMN leaf_hash BYTEA;
ALTER TABLE journal ADD COLUMN nodes BYTEA;
CREATE TABLE journal_log (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    size BIGINT NOT NULL,
    frontier BYTEA NOT NULL,
    public_key BYTEA, -- the key that signs the log's heads, recorded once
    chained_through BIGINT NOT NULL, -- the hash chain's last entry
    built_at BIGINT NOT NULL -- milliseconds since the epoch, UTC
);
-- Signed tree heads, with the frontier of their size.
CREATE TABLE journal_heads (
    size BIGINT PRIMARY KEY,
    at BIGINT NOT NULL, -- milliseconds since the epoch, UTC
    root BYTEA NOT NULL,
    signature BYTEA NOT NULL,
    frontier BYTEA NOT NULL
);
