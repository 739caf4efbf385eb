-- Reference stations, one row per station, kept by the web service's
-- station routes and read by its station cache. The server never creates or
-- alters the table; deployments create it with this statement.
CREATE TABLE cors_stalst (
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
