-- Baseline day rows, one per baseline and day, written by the baseline
-- monitor ("cors.line") and read by the web service. The server never
-- creates or alters the table; deployments create it with this statement.
-- ftime is a DATE (a DATETIME works too): rows are written with the day and
-- looked up with its midnight, which a text column would never match.
CREATE TABLE cors_line_m (
  fid         VARCHAR(32)  NOT NULL,
  fbase       VARCHAR(64)  NOT NULL,
  frove       VARCHAR(64)  NOT NULL,
  fvrsid      VARCHAR(64)  NOT NULL,
  ftime       DATE         NOT NULL,
  fdata       TEXT         NULL,
  fuptime     DATETIME     NULL,
  fcreatetime DATETIME     NULL,
  PRIMARY KEY (fid),
  KEY idx_cors_line_m_line_day (fbase, frove, fvrsid, ftime),
  KEY idx_cors_line_m_vrs_day (fvrsid, ftime)
) DEFAULT CHARSET=utf8mb4;
