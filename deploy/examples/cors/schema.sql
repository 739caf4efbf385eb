-- The MySQL tables of the CORS deployment in this folder, named as its
-- plug-in files name them (README.md, "Tables", gives the naming rule of the
-- sharded ones). The server never creates or alters a table: run this once
-- on the deployment's database before the first start,
--   mariadb cors < schema.sql
-- Tables that exist already are left as they are.

-- ENU monitor (plugs/40-enu.json): one row per station and day.
CREATE TABLE IF NOT EXISTS cors_enu_msg_m (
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

-- Baseline monitor (plugs/50-line.json): one row per baseline and day.
CREATE TABLE IF NOT EXISTS cors_line_m (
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

-- Baseline monitor: the segment tables cors_line_d_00 .. cors_line_d_04. fid
-- is the baseline key (VRS id, base and rover joined by "_") for the
-- baseline's current row and 12 hexadecimal digits for a closed segment.
CREATE TABLE IF NOT EXISTS cors_line_d_00 (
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

CREATE TABLE IF NOT EXISTS cors_line_d_01 (
  fid         VARCHAR(191) NOT NULL,
  fmasterid   VARCHAR(32)  NOT NULL DEFAULT '',
  fstatime    DATETIME     NULL,
  fendtime    DATETIME     NULL,
  fdata       TEXT         NULL,
  fuptime     DATETIME     NULL,
  fcreatetime DATETIME     NULL,
  PRIMARY KEY (fid),
  KEY idx_cors_line_d_01_master_end (fmasterid, fendtime)
) DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS cors_line_d_02 (
  fid         VARCHAR(191) NOT NULL,
  fmasterid   VARCHAR(32)  NOT NULL DEFAULT '',
  fstatime    DATETIME     NULL,
  fendtime    DATETIME     NULL,
  fdata       TEXT         NULL,
  fuptime     DATETIME     NULL,
  fcreatetime DATETIME     NULL,
  PRIMARY KEY (fid),
  KEY idx_cors_line_d_02_master_end (fmasterid, fendtime)
) DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS cors_line_d_03 (
  fid         VARCHAR(191) NOT NULL,
  fmasterid   VARCHAR(32)  NOT NULL DEFAULT '',
  fstatime    DATETIME     NULL,
  fendtime    DATETIME     NULL,
  fdata       TEXT         NULL,
  fuptime     DATETIME     NULL,
  fcreatetime DATETIME     NULL,
  PRIMARY KEY (fid),
  KEY idx_cors_line_d_03_master_end (fmasterid, fendtime)
) DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS cors_line_d_04 (
  fid         VARCHAR(191) NOT NULL,
  fmasterid   VARCHAR(32)  NOT NULL DEFAULT '',
  fstatime    DATETIME     NULL,
  fendtime    DATETIME     NULL,
  fdata       TEXT         NULL,
  fuptime     DATETIME     NULL,
  fcreatetime DATETIME     NULL,
  PRIMARY KEY (fid),
  KEY idx_cors_line_d_04_master_end (fmasterid, fendtime)
) DEFAULT CHARSET=utf8mb4;

-- Real-time archiver (plugs/60-line-real.json): cors_line_real_00 ..
-- cors_line_real_04, rows only inserted; nothing in the server reads them.
CREATE TABLE IF NOT EXISTS cors_line_real_00 (
  fid         VARCHAR(32)  NOT NULL,
  fmasterid   VARCHAR(32)  NOT NULL DEFAULT '',
  fdata       MEDIUMTEXT   NULL,
  fuptime     DATETIME     NULL,
  fcreatetime DATETIME     NULL,
  PRIMARY KEY (fid),
  KEY idx_cors_line_real_00_master_up (fmasterid, fuptime)
) DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS cors_line_real_01 (
  fid         VARCHAR(32)  NOT NULL,
  fmasterid   VARCHAR(32)  NOT NULL DEFAULT '',
  fdata       MEDIUMTEXT   NULL,
  fuptime     DATETIME     NULL,
  fcreatetime DATETIME     NULL,
  PRIMARY KEY (fid),
  KEY idx_cors_line_real_01_master_up (fmasterid, fuptime)
) DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS cors_line_real_02 (
  fid         VARCHAR(32)  NOT NULL,
  fmasterid   VARCHAR(32)  NOT NULL DEFAULT '',
  fdata       MEDIUMTEXT   NULL,
  fuptime     DATETIME     NULL,
  fcreatetime DATETIME     NULL,
  PRIMARY KEY (fid),
  KEY idx_cors_line_real_02_master_up (fmasterid, fuptime)
) DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS cors_line_real_03 (
  fid         VARCHAR(32)  NOT NULL,
  fmasterid   VARCHAR(32)  NOT NULL DEFAULT '',
  fdata       MEDIUMTEXT   NULL,
  fuptime     DATETIME     NULL,
  fcreatetime DATETIME     NULL,
  PRIMARY KEY (fid),
  KEY idx_cors_line_real_03_master_up (fmasterid, fuptime)
) DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS cors_line_real_04 (
  fid         VARCHAR(32)  NOT NULL,
  fmasterid   VARCHAR(32)  NOT NULL DEFAULT '',
  fdata       MEDIUMTEXT   NULL,
  fuptime     DATETIME     NULL,
  fcreatetime DATETIME     NULL,
  PRIMARY KEY (fid),
  KEY idx_cors_line_real_04_master_up (fmasterid, fuptime)
) DEFAULT CHARSET=utf8mb4;

-- Web service (plugs/70-webs.json): the station register, its coordinate
-- log, the operation log, the algorithm (VRS) modules and the front end's
-- configuration entries (maintained outside the server, which only reads
-- them).
CREATE TABLE IF NOT EXISTS cors_stalst (
  fid             VARCHAR(16)   NOT NULL,
  fstationid      VARCHAR(64)   NOT NULL,
  fconnstring     VARCHAR(1024) NULL,
  ftype           INT           NOT NULL DEFAULT 0,
  fpostype        INT           NOT NULL DEFAULT 1,
  fposix          DOUBLE        NULL,
  fposiy          DOUBLE        NULL,
  fposiz          DOUBLE        NULL,
  fposilng        DOUBLE        NULL,
  fposilat        DOUBLE        NULL,
  fposiheight     DOUBLE        NULL,
  fnrtkflag       INT           NOT NULL DEFAULT 1,
  fephflag        INT           NOT NULL DEFAULT 1,
  frectype        VARCHAR(64)   NULL,
  frecsn          VARCHAR(64)   NULL,
  fanttype        VARCHAR(64)   NULL,
  fantsn          VARCHAR(64)   NULL,
  fanth           DOUBLE        NULL,
  fdataformat     VARCHAR(64)   NULL,
  flabel          VARCHAR(512)  NULL,
  falgmodulelabel VARCHAR(512)  NULL,
  fstate          INT           NOT NULL DEFAULT 0,
  fremark         VARCHAR(512)  NULL,
  fuptime         DATETIME      NULL,
  fcreatetime     DATETIME      NULL,
  PRIMARY KEY (fid),
  KEY idx_cors_stalst_station (fstationid)
) DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS cors_xyzlog (
  fid        BIGINT        NOT NULL AUTO_INCREMENT,
  fstationid VARCHAR(64)   NOT NULL,
  fuserid    VARCHAR(128)  NULL,
  fx         DOUBLE        NULL,
  fy         DOUBLE        NULL,
  fz         DOUBLE        NULL,
  ftime      DATETIME      NULL,
  PRIMARY KEY (fid),
  KEY idx_cors_xyzlog_station (fstationid),
  KEY idx_cors_xyzlog_time (ftime)
) DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS cors_weblogs (
  fid     VARCHAR(32)  NOT NULL,
  fuserid VARCHAR(128) NULL,
  fmsg    MEDIUMTEXT   NULL,
  ftime   DATETIME     NULL,
  PRIMARY KEY (fid),
  KEY idx_cors_weblogs_time (ftime)
) DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS cors_algmodule (
  fid         VARCHAR(12)   NOT NULL,
  fcode       VARCHAR(64)   NULL,
  fname       VARCHAR(128)  NULL,
  falgtype    VARCHAR(64)   NULL,
  fconfig     VARCHAR(1024) NULL,
  fstate      INT           NOT NULL DEFAULT 0,
  fuptime     DATETIME      NULL,
  fcreatetime DATETIME      NULL,
  fregion     TEXT          NULL,
  PRIMARY KEY (fid),
  UNIQUE KEY uk_cors_algmodule_code (fcode)
) DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS cors_websconf (
  fid    BIGINT        NOT NULL AUTO_INCREMENT,
  fval   VARCHAR(128)  NOT NULL,
  fconf  TEXT          NULL,
  ftype  INT           NULL,
  fstate INT           NOT NULL DEFAULT 0,
  PRIMARY KEY (fid)
) DEFAULT CHARSET=utf8mb4;
