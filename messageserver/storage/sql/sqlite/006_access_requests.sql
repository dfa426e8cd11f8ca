-- What became of a member's access that its client gave up waiting for. The
-- client names each access with a request of its own and, when no answer came,
-- asks at its next call. A request is either recorded (the entry's place, 0
-- without the log) or given up on (NULL), never both: whichever comes first
-- takes the row. Rows last as long as their session.
CREATE TABLE access_requests (
    token_hash BLOB NOT NULL,
    request BLOB NOT NULL,
    seq INTEGER,
    at INTEGER NOT NULL, -- seconds since the epoch, UTC
    PRIMARY KEY (token_hash, request)
) WITHOUT ROWID;
