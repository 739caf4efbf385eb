-- One real-time baseline table. The archiver ("cors.line.real") writes
-- "table-num" of them, named "table-name" followed by _00, _01, ... (two
-- digits at least); create each with this statement, the name replaced.
-- Rows are only inserted: the satellites of a baseline (fdata) at the time
-- of its last status message (fuptime), under its day row (fmasterid).
CREATE TABLE cors_line_real_00 (
  fid         VARCHAR(32)  NOT NULL,
  fmasterid   VARCHAR(32)  NOT NULL DEFAULT '',
  fdata       MEDIUMTEXT   NULL,
  fuptime     DATETIME     NULL,
  fcreatetime DATETIME     NULL,
  PRIMARY KEY (fid),
  KEY idx_cors_line_real_00_master_up (fmasterid, fuptime)
) DEFAULT CHARSET=utf8mb4;
