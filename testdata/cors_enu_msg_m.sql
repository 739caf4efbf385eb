-- Daily ENU statistics, one row per station and day, written by the ENU
-- monitor ("cors.enu") and read by the web service. The server never
-- creates or alters the table; deployments create it with this statement.
CREATE TABLE cors_enu_msg_m (
  fid         VARCHAR(32)  NOT NULL,
  fbaseid     VARCHAR(64)  NOT NULL,
  ftime       DATETIME     NOT NULL,
  fe_ave      DOUBLE       NOT NULL DEFAULT 0,
  fn_ave      DOUBLE       NOT NULL DEFAULT 0,
  fu_ave      DOUBLE       NOT NULL DEFAULT 0,
  fe_rms      DOUBLE       NOT NULL DEFAULT 0,
  fn_rms      DOUBLE       NOT NULL DEFAULT 0,
  fu_rms      DOUBLE       NOT NULL DEFAULT 0,
  fe_95       DOUBLE       NOT NULL DEFAULT 0,
  fn_95       DOUBLE       NOT NULL DEFAULT 0,
  fu_95       DOUBLE       NOT NULL DEFAULT 0,
  fuptime     DATETIME     NULL,
  fcreatetime DATETIME     NULL,
  PRIMARY KEY (fid),
  KEY idx_cors_enu_msg_m_base_time (fbaseid, ftime)
) DEFAULT CHARSET=utf8mb4;
