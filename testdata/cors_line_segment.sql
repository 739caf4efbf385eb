-- One baseline segment table. The baseline monitor ("cors.line") writes
-- "table-num" of them, named "table-name" followed by _00, _01, ... (two
-- digits at least); create each with this statement, the name replaced.
-- fid is the baseline key (VRS id, base, rover joined by "_") for the
-- baseline's current row and 12 hexadecimal digits for a closed segment;
-- the web service reads a day's segments by fmasterid in fendtime order.
CREATE TABLE cors_line_d_00 (
  fid         VARCHAR(191) NOT NULL,
  fmasterid   VARCHAR(32)  NOT NULL DEFAULT '',
  fstatime    DATETIME     NULL,
  fendtime    DATETIME     NULL,
  fdata       TEXT         NULL,
  fuptime     DATETIME     NULL,
  fcreatetime DATETIME     NULL,
  PRIMARY KEY (fid),
  KEY idx_cors_line_d_00_master_end (fmasterid, fendtime)
) DEFAULT CHARSET=utf8mb4;
