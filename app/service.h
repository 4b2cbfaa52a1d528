// The service start and stop sequences and the operations they use.
#pragma once

void Start_service();
void Stop_service();
void Start_WebServ();
void Start_WebServ_main();
void Stop_WebServ();
void Stop_WebServ_main();
void Free_Mem_in_end();
