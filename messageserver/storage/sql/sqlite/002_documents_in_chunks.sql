-- Documents are stored once, in pieces of 256 KiB, and read piece by piece:
-- a message refers to its document, and a document published to a whole
-- community is not stored once per mailbox. The SHA-256 of each document is
-- kept as it was published.
CREATE TABLE document_files (
    id INTEGER PRIMARY KEY,
    size INTEGER NOT NULL,
    sha256 BLOB
);
CREATE TABLE document_chunks (
    document INTEGER NOT NULL REFERENCES document_files(id),
    seq INTEGER NOT NULL,
    data BLOB NOT NULL,
    PRIMARY KEY (document, seq)
);
ALTER TABLE messages ADD COLUMN document INTEGER REFERENCES document_files(id);
INSERT INTO document_files (id, size) SELECT cod_mensaje, length(pdf) FROM documents;
INSERT INTO document_chunks (document, seq, data)
WITH RECURSIVE pieces(document, seq) AS (
    SELECT id, 0 FROM document_files WHERE size > 0
    UNION ALL
    SELECT p.document, p.seq + 1 FROM pieces p JOIN document_files f ON f.id = p.document
    WHERE (p.seq + 1) * 262144 < f.size
)
SELECT p.document, p.seq, substr(d.pdf, p.seq * 262144 + 1, 262144)
FROM pieces p JOIN documents d ON d.cod_mensaje = p.document;
UPDATE messages SET document = cod_mensaje WHERE cod_mensaje IN (SELECT cod_mensaje FROM documents);
DROP TABLE documents;
CREATE INDEX sessions_by_mailbox ON sessions(mailbox);
