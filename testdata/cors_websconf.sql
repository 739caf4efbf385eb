-- Fixed configuration entries of the web front end, maintained outside the
-- server, which only reads them: fval the entry's key, fconf its content
-- (JSON, or plain text when ftype is 2), fstate 0 for entries in use.
CREATE TABLE cors_websconf (
  fid    BIGINT        NOT NULL AUTO_INCREMENT,
  fval   VARCHAR(128)  NOT NULL,
  fconf  TEXT          NULL,
  ftype  INT           NULL,
  fstate INT           NOT NULL DEFAULT 0,
  PRIMARY KEY (fid)
) DEFAULT CHARSET=utf8mb4;
