-- What became of a member's access that its client gave up waiting for. The
-- client names each access with a request of its own, kept with its entry
-- (no index: it is looked for only among the entries since the session
-- began, and only when an answer was lost). A request asked about before it
-- was recorded is given up on: the session keeps it, and its access, should
-- it come later, is not written.
ALTER TABLE journal ADD COLUMN request BYTEA;
ALTER TABLE sessions ADD COLUMN first_journal_id BIGINT NOT NULL DEFAULT 0;
ALTER TABLE sessions ADD COLUMN abandoned TEXT NOT NULL DEFAULT '';
