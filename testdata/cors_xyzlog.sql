-- Coordinate changes of reference stations, one row per change, written by
-- the web service's station routes and imports. fid grows with insertion,
-- the second key of the log's order. The server never creates or alters the
-- table; deployments create it with this statement.
CREATE TABLE cors_xyzlog (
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
