-- Operator actions of the web service, one row per logged request (routes
-- whose check string holds "#log#"). The service only inserts. The server
-- never creates or alters the table; deployments create it with this
-- statement.
CREATE TABLE cors_weblogs (
  fid     VARCHAR(32)  NOT NULL,
  fuserid VARCHAR(128) NULL,
  fmsg    MEDIUMTEXT   NULL,
  ftime   DATETIME     NULL,
  PRIMARY KEY (fid),
  KEY idx_cors_weblogs_time (ftime)
) DEFAULT CHARSET=utf8mb4;
